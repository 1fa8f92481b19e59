/*
 * Builds the compact list in one pass over a sorted index of the listing, appending each kept
 * file's path, end offset, size and time together so that one index serves all four containers.
 * Each time text goes through fileTimeMs, which first tries a strict hand-written parser and hands
 * whatever that declines to Qt. The strict parser does its own calendar arithmetic, so it must
 * agree with Qt on every text it accepts.
 */
#include "service/CompactFileList.h"

#include <algorithm>
#include <optional>

#include <QDateTime>
#include <QString>

namespace brimlow {

namespace {

// Reads `count` decimal digits at `pos`; false when one of them is not a digit.
bool digits(std::string_view text, size_t pos, size_t count, int* value) {
  // There is no bounds check, so the caller must know that pos + count lies within the text. Nine
  // digits at most fit the int.
  int result = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    result = result * 10 + (text[i] - '0');
  }
  *value = result;
  return true;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day last: 1970-01-01 becomes year 1969,
  // day-of-year 306.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era is 400 years, or 146097 days. For 1970-01-01, 4 * 146097 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "YYYY-MM-DDTHH:MM:SS[.f{1,9}](Z|+HH:MM|-HH:MM)" with every field in range; anything else is
// left to Qt, which knows the rarer forms (no offset, a comma, hour 24, long fractions).
std::optional<int64_t> rfc3339Ms(std::string_view text) {
  // The minimum of 20 characters also makes the fixed positions and text[19] below readable.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':')
    return std::nullopt;
  int year, month, day, hour, minute, second;
  if (!digits(text, 0, 4, &year) || !digits(text, 5, 2, &month) || !digits(text, 8, 2, &day) ||
      !digits(text, 11, 2, &hour) || !digits(text, 14, 2, &minute) ||
      !digits(text, 17, 2, &second))
    return std::nullopt;
  // The month range is tested before daysInMonth uses the month as a table index.
  if (year < 1000 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (text[pos] == '.') {
    size_t count = 0;
    while (pos + 1 + count < text.size() && text[pos + 1 + count] >= '0' &&
           text[pos + 1 + count] <= '9')
      ++count;
    if (count == 0 || count > 9) return std::nullopt;
    int fraction;
    digits(text, pos + 1, count, &fraction);
    nanos = fraction;
    // Scales to nine digits: ".25" is read as 25 and becomes 250000000.
    for (size_t i = count; i < 9; ++i) nanos *= 10;
    pos += 1 + count;
  }
  int64_t offsetSeconds = 0;
  // The length tests come first because a fraction may have run to the end of the text, leaving no
  // character at pos.
  if (pos + 1 == text.size() && text[pos] == 'Z') {
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') &&
             text[pos + 3] == ':') {
    int offsetHours, offsetMinutes;
    if (!digits(text, pos + 1, 2, &offsetHours) || !digits(text, pos + 4, 2, &offsetMinutes) ||
        offsetHours > 23 || offsetMinutes > 59)
      return std::nullopt;
    // The offset is subtracted below to reach UTC: 12:00+02:00 gives 7200 and so 10:00.
    offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (text[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const int64_t seconds = daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 +
                          hour * 3600 + minute * 60 + second - offsetSeconds;
  // Half a millisecond and more rounds up, into the next second when it must, as Qt rounds.
  return seconds * 1000 + (nanos + 500000) / 1000000;
}

}  // namespace

int64_t fileTimeMs(std::string_view text) {
  if (const std::optional<int64_t> fast = rfc3339Ms(text)) return *fast;
  const QDateTime parsed = QDateTime::fromString(
      QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), Qt::ISODate);
  return parsed.isValid() ? parsed.toMSecsSinceEpoch() : CompactFileList::kNoTime;
}

CompactFileList CompactFileList::fromListing(const std::vector<SnapshotFileInfo>& listing) {
  // Indices are sorted instead of entries, so the listing is neither copied nor changed.
  std::vector<size_t> order;
  size_t pathBytes = 0;
  for (size_t i = 0; i < listing.size(); ++i) {
    if (listing[i].type != "file") continue;
    order.push_back(i);
    pathBytes += listing[i].path.size();
  }
  // Stable, so that of several entries with one path the listing's last is the last of its run.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return listing[a].path < listing[b].path;
  });
  CompactFileList list;
  list.paths_.reserve(pathBytes);
  list.pathEnds_.reserve(order.size());
  list.sizes_.reserve(order.size());
  list.times_.reserve(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const SnapshotFileInfo& file = listing[order[k]];
    // With paths a, b, a the order is 0, 2, 1; entry 0 is skipped and entry 2 kept.
    if (k + 1 < order.size() && listing[order[k + 1]].path == file.path) continue;
    list.paths_ += file.path;
    // The end offset is taken after the append; "a" and "bc" give 1 and 3.
    list.pathEnds_.push_back(list.paths_.size());
    list.sizes_.push_back(file.size);
    list.times_.push_back(fileTimeMs(file.mtime));
  }
  // The reservations also counted the duplicates skipped above.
  list.paths_.shrink_to_fit();
  list.pathEnds_.shrink_to_fit();
  list.sizes_.shrink_to_fit();
  list.times_.shrink_to_fit();
  return list;
}

size_t CompactFileList::heapBytes() const {
  // Capacity is counted, not size; 8 is the bytes per element in each vector.
  return paths_.capacity() + (pathEnds_.capacity() + sizes_.capacity() + times_.capacity()) * 8;
}

}  // namespace brimlow
