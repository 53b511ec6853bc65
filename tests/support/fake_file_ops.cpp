/*
 * Keeps a file system in memory and makes its calls fail on demand, to test how code survives
 * errors, crashes and power cuts. Each node holds a current state and a durable one: ordinary
 * changes touch the first, syncing copies it to the second, and a power cut puts the second back.
 * The file operations pass through admit() before they look at the tree, so a refused call changes
 * nothing by itself. Tests prepare and inspect the tree with poke, peek and names, which are not
 * counted and work even after a crash.
 */
#include "support/fake_file_ops.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace orva::test {

using namespace orva::core;
namespace fs = std::filesystem;

namespace {

// "/a/./b/" gives {"a", "b"}. The leading slash is dropped, so relative and absolute paths name
// the same node, and the root gives an empty list.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path.lexically_normal()) {
        auto name = part.string();
        if (name.empty() || name == "/" || name == ".") continue;
        out.push_back(name);
    }
    return out;
}

// Holds the buffer the file had when it was opened. Writes replace a node's buffer and never alter
// it, so an open reader keeps its bytes through later writes, removal or a power cut. Its reads do
// not pass through admit().
class SnapshotReader final : public FileReader {
public:
    explicit SnapshotReader(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)) {}
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        // Testing the offset first keeps the subtraction from wrapping. With 10 bytes and offset
        // 8, a read of 2 passes and a read of 3 fails; there are no short reads.
        if (offset > bytes_->size() || out.size() > bytes_->size() - offset) return fail(CoreError::format());
        // An empty span may have a null pointer, which memcpy must not get even for zero bytes.
        if (!out.empty()) std::memcpy(out.data(), bytes_->data() + offset, out.size());
        return {};
    }
    Result<std::uint64_t> length() override { return bytes_->size(); }

private:
    std::shared_ptr<const Bytes> bytes_;
};

}  // namespace

FakeFileOps::FakeFileOps() : root_(std::make_shared<Node>()) { root_->folder = true; }

// Copies the whole tree, durable state included, but not the fault settings or the call count.
// Content buffers are shared, which works because they are replaced and not edited.
std::unique_ptr<FakeFileOps> FakeFileOps::clone() const {
    // A node can be reached by its current and its durable name. The map makes both lead to one
    // copy; with two, syncing the file under one name would not reach the other.
    std::map<const Node*, std::shared_ptr<Node>> copies;
    std::function<std::shared_ptr<Node>(const std::shared_ptr<Node>&)> copy = [&](const std::shared_ptr<Node>& node) {
        auto& slot = copies[node.get()];
        if (slot) return slot;
        // The slot is filled before the children are copied, so a loop ends here. One arises when
        // a folder moves into its former child while its durable entries still list that child.
        slot = std::make_shared<Node>();
        auto made = slot;
        made->folder = node->folder;
        made->content = node->content;
        made->durable_content = node->durable_content;
        for (const auto& [name, child] : node->entries) made->entries[name] = copy(child);
        for (const auto& [name, child] : node->durable_entries) made->durable_entries[name] = copy(child);
        return made;
    };
    auto out = std::make_unique<FakeFileOps>();
    out->root_ = copy(root_);
    return out;
}

// Counting starts anew: k = 1 fails the very next call, and k = 0 fails none. A crashed system
// stays dead until restart().
void FakeFileOps::fail_call(std::uint64_t k, FaultMode mode) {
    calls_ = 0;
    fail_at_ = k;
    mode_ = mode;
    fired_ = false;
}

// The tree and fired_ stay as they are, so a test can continue on what the crash left.
void FakeFileOps::restart() {
    dead_ = false;
    calls_ = 0;
    fail_at_ = 0;
}

void FakeFileOps::power_cut() {
    std::function<void(Node&)> revert = [&](Node& node) {
        if (!node.folder) {
            node.content = node.durable_content;
            return;
        }
        // The entries go back before the descent, so the walk follows the durable names: unsynced
        // new names vanish, and names removed without a folder sync return.
        node.entries = node.durable_entries;
        for (auto& [name, child] : node.entries) revert(*child);
    };
    revert(*root_);
}

// With k = 3, calls 1 and 2 pass and call 3 fails. Call 4 passes again unless the mode was Crash
// or PowerCut, after which every call fails, uncounted, until restart().
bool FakeFileOps::admit() {
    if (dead_) return false;
    ++calls_;
    if (fail_at_ == 0 || calls_ != fail_at_) return true;
    fired_ = true;
    if (mode_ == FaultMode::Crash || mode_ == FaultMode::PowerCut) dead_ = true;
    if (mode_ == FaultMode::PowerCut) power_cut();
    return false;
}

// Null means either that a name is missing or that a file stands where the path needs a folder.
std::shared_ptr<FakeFileOps::Node> FakeFileOps::find(const fs::path& path) const {
    auto node = root_;
    for (const auto& name : components(path)) {
        if (!node->folder) return nullptr;
        auto it = node->entries.find(name);
        if (it == node->entries.end()) return nullptr;
        node = it->second;
    }
    return node;
}

// The last name need not exist, which lets callers create it. The parent is null for the root
// itself and when a folder on the way is missing or is a file.
std::pair<std::shared_ptr<FakeFileOps::Node>, std::string> FakeFileOps::find_parent(const fs::path& path) const {
    auto parts = components(path);
    if (parts.empty()) return {nullptr, {}};
    auto name = parts.back();
    parts.pop_back();
    auto node = root_;
    for (const auto& part : parts) {
        auto it = node->entries.find(part);
        if (it == node->entries.end() || !it->second->folder) return {nullptr, {}};
        node = it->second;
    }
    return {node, name};
}

std::optional<Bytes> FakeFileOps::peek(const fs::path& path) const {
    auto node = find(path);
    if (!node || node->folder) return std::nullopt;
    return *node->content;
}

// Creates missing folders and makes the file and each name on its path durable at once, so
// prepared files survive a power cut without any sync.
void FakeFileOps::poke(const fs::path& path, ByteView bytes) {
    auto parts = components(path);
    if (parts.empty()) return;
    auto name = parts.back();
    parts.pop_back();
    auto parent = root_;
    for (const auto& part : parts) {
        auto& child = parent->entries[part];
        if (!child) {
            child = std::make_shared<Node>();
            child->folder = true;
        }
        parent->durable_entries[part] = child;
        parent = child;
    }
    auto& node = parent->entries[name];
    if (!node) node = std::make_shared<Node>();
    node->content = std::make_shared<Bytes>(bytes.begin(), bytes.end());
    node->durable_content = node->content;
    parent->durable_entries[name] = node;
}

std::vector<std::string> FakeFileOps::names(const fs::path& folder) const {
    std::vector<std::string> out;
    auto node = find(folder);
    if (!node || !node->folder) return out;
    for (const auto& [name, child] : node->entries) out.push_back(name);
    return out;
}

Result<FileKind> FakeFileOps::kind(const fs::path& path) {
    if (!admit()) return fail(CoreError::io());
    auto node = find(path);
    // A missing path is a valid answer here, not an error.
    if (!node) return FileKind::Missing;
    return node->folder ? FileKind::Folder : FileKind::File;
}

Result<std::optional<Bytes>> FakeFileOps::read_file(const fs::path& path) {
    if (!admit()) return fail(CoreError::io());
    auto node = find(path);
    // Missing gives success with no value, so callers can tell it from a failed read; open_read
    // reports an error instead.
    if (!node) return std::optional<Bytes>();
    if (node->folder) return fail(CoreError::io());
    return std::optional<Bytes>(*node->content);
}

Result<std::unique_ptr<FileReader>> FakeFileOps::open_read(const fs::path& path) {
    if (!admit()) return fail(CoreError::io());
    auto node = find(path);
    if (!node || node->folder) return fail(CoreError::io());
    return std::unique_ptr<FileReader>(std::make_unique<SnapshotReader>(node->content));
}

Status FakeFileOps::write_file(const fs::path& path, ByteView bytes, Sync sync) {
    if (!admit()) return fail(CoreError::io());
    auto [parent, name] = find_parent(path);
    if (!parent) return fail(CoreError::io());
    auto& node = parent->entries[name];
    if (node && node->folder) return fail(CoreError::io());
    if (!node) node = std::make_shared<Node>();
    node->content = std::make_shared<Bytes>(bytes.begin(), bytes.end());
    // This makes the bytes durable but not the name: a new file is still lost in a power cut until
    // sync_folder runs on its parent.
    if (sync == Sync::Yes) node->durable_content = node->content;
    return {};
}

Status FakeFileOps::sync_file(const fs::path& path) {
    if (!admit()) return fail(CoreError::io());
    auto node = find(path);
    if (!node || node->folder) return fail(CoreError::io());
    node->durable_content = node->content;
    return {};
}

Status FakeFileOps::sync_folder(const fs::path& path) {
    if (!admit()) return fail(CoreError::io());
    auto node = find(path);
    if (!node || !node->folder) return fail(CoreError::io());
    // Covers only the names directly in this folder, neither the contents of its files nor the
    // names in its subfolders.
    node->durable_entries = node->entries;
    return {};
}

// Only the current names change, so a move between folders needs both synced. After a power cut,
// syncing just the target leaves the file under both names, and syncing just the source leaves it
// under neither.
Status FakeFileOps::rename(const fs::path& from, const fs::path& to) {
    if (!admit()) return fail(CoreError::io());
    auto [from_parent, from_name] = find_parent(from);
    auto [to_parent, to_name] = find_parent(to);
    if (!from_parent || !to_parent) return fail(CoreError::io());
    auto it = from_parent->entries.find(from_name);
    if (it == from_parent->entries.end()) return fail(CoreError::io());
    auto moving = it->second;
    auto target = to_parent->entries.find(to_name);
    if (target != to_parent->entries.end()) {
        if (target->second == moving) return {};
        // As in POSIX, a file may replace a file, and a folder only an empty folder.
        if (target->second->folder != moving->folder) return fail(CoreError::io());
        if (target->second->folder && !target->second->entries.empty()) return fail(CoreError::io());
    }
    from_parent->entries.erase(from_name);
    to_parent->entries[to_name] = moving;
    return {};
}

Status FakeFileOps::remove_file(const fs::path& path) {
    if (!admit()) return fail(CoreError::io());
    auto [parent, name] = find_parent(path);
    if (!parent) return fail(CoreError::io());
    auto it = parent->entries.find(name);
    if (it == parent->entries.end() || it->second->folder) return fail(CoreError::io());
    // The durable name remains, so a power cut brings the file back unless the folder was synced.
    parent->entries.erase(it);
    return {};
}

Status FakeFileOps::remove_all(const fs::path& path) {
    if (!admit()) return fail(CoreError::io());
    auto [parent, name] = find_parent(path);
    // Removing a missing path succeeds, unlike in remove_file, and the root has no parent, so it
    // is left alone.
    if (parent) parent->entries.erase(name);
    return {};
}

// Existing folders are accepted, and a file in the way is an error. New names are not durable: on
// an empty tree "/a/b" needs a sync of both "/" and "/a".
Status FakeFileOps::make_folders(const fs::path& path) {
    if (!admit()) return fail(CoreError::io());
    auto node = root_;
    for (const auto& name : components(path)) {
        auto& child = node->entries[name];
        if (!child) {
            child = std::make_shared<Node>();
            child->folder = true;
        }
        if (!child->folder) return fail(CoreError::io());
        node = child;
    }
    return {};
}

Result<std::vector<FolderEntry>> FakeFileOps::list(const fs::path& path) {
    if (!admit()) return fail(CoreError::io());
    auto node = find(path);
    // Unlike names(), which gives an empty list, a missing folder is an error here.
    if (!node || !node->folder) return fail(CoreError::io());
    std::vector<FolderEntry> out;
    for (const auto& [name, child] : node->entries) {
        out.push_back({name, child->folder ? FileKind::Folder : FileKind::File});
    }
    return out;
}

}  // namespace orva::test
