#pragma once
// Answers the message dialogs that code under test opens one after another: each answer names
// the button to press ("ok", "yes", "no" or "escape"), and the title and text of every dialog
// answered are recorded in order.

#include <memory>

#include <QString>
#include <QStringList>

namespace brimlow::test {

struct DialogRecord {
  QStringList titles;
  QStringList messages;
};

// Queues `answers` for the next dialogs; the returned record fills as they are answered. A new
// call drops what is left of the previous script.
// With `screenshot` set, the first dialog is saved under that name before it is answered.
std::shared_ptr<DialogRecord> answerDialogs(const QStringList& answers,
                                            const QString& screenshot = QString());

}  // namespace brimlow::test
