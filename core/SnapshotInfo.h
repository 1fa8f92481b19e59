#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace brimlow {

// One listed snapshot: its id (the file name) and the document's fields in display form.
struct SnapshotInfo {
  std::string id;
  std::string time;      // "time", empty when absent
  std::string hostname;  // "hostname", empty when absent
  std::string tags;      // string elements of "tags" joined with ", "
  std::string paths;     // string elements of "paths" joined with ", "
  nlohmann::json document;
};

}  // namespace brimlow
