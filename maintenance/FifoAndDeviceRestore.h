#pragma once
// Making a FIFO or a device node of a snapshot again (node types "fifo", "chardev" and "dev"):
// it is created under a temporary name in its folder, with the device number its node records,
// given its metadata there without ever being opened (a FIFO would wait for a writer, a device
// would be opened through to its device), and then moved over its final name in one step, as a
// restored file is. An entry that the overwrite mode keeps stays as it is.
//
// What cannot be made is a WARNING naming the entry and the system's reason, never a failure of
// the restore: a device node needs the administrator (an ordinary user's restore of /dev
// would otherwise fail), and some file systems hold no FIFOs at all. The rest goes on.
//
// Runs on the walk's thread; keeps no state. Log lines use the category
// "ResticRepositoryAccessor".

#include <string>

namespace brimlow {

class RestoreDirectory;
class RestoreNode;
struct RestoreContext;

// Whether restoreSpecialNode makes nodes of this "type".
bool isSpecialNodeType(const std::string& type);

// Makes the node `node`, named `name`, inside `directory`; `restorePath` names it in log lines.
void restoreSpecialNode(RestoreContext& context, const RestoreDirectory& directory,
                        const std::string& name, const std::string& restorePath,
                        const RestoreNode& node);

}  // namespace brimlow
