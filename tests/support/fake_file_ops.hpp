// Test helper: an in-memory file tree that knows what has reached the "disk". A file's bytes are
// durable once written with Sync::Yes; a folder's entries (creations, renames, removals) once the
// folder itself is synced. The fake can fail its k-th call, and at that call either just fail
// (a passing error), stop the process (nothing more happens) or cut the power (everything not
// yet durable is lost). After a crash every call fails until `restart`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/file_ops.hpp"

namespace orva::test {

enum class FaultMode : std::uint8_t { Error, Crash, PowerCut };

class FakeFileOps final : public core::FileOps {
public:
    FakeFileOps();
    FakeFileOps(const FakeFileOps&) = delete;
    FakeFileOps& operator=(const FakeFileOps&) = delete;

    /// A separate tree with the same files, durable state and all (no fault armed).
    std::unique_ptr<FakeFileOps> clone() const;

    /// Fails call number `k` (counted from 1 after this call) in the given way; 0 disarms.
    void fail_call(std::uint64_t k, FaultMode mode);
    /// Calls made since the last `fail_call` or `restart`.
    std::uint64_t calls() const { return calls_; }
    /// True once the armed fault has fired.
    bool fired() const { return fired_; }
    /// Comes back after a crash or power cut: calls work again and are counted from 0.
    void restart();
    /// Drops everything that is not durable, as a power cut would.
    void power_cut();

    /// Test access without counting: file bytes (nothing when absent), and replacing them
    /// durably (with any missing folders).
    std::optional<core::Bytes> peek(const std::filesystem::path& path) const;
    void poke(const std::filesystem::path& path, core::ByteView bytes);
    /// Names in a folder, sorted.
    std::vector<std::string> names(const std::filesystem::path& folder) const;

    core::Result<core::FileKind> kind(const std::filesystem::path& path) override;
    core::Result<std::optional<core::Bytes>> read_file(const std::filesystem::path& path) override;
    core::Result<std::unique_ptr<core::FileReader>> open_read(const std::filesystem::path& path) override;
    core::Status write_file(const std::filesystem::path& path, core::ByteView bytes, core::Sync sync) override;
    core::Status sync_file(const std::filesystem::path& path) override;
    core::Status sync_folder(const std::filesystem::path& path) override;
    core::Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    core::Status remove_file(const std::filesystem::path& path) override;
    core::Status remove_all(const std::filesystem::path& path) override;
    core::Status make_folders(const std::filesystem::path& path) override;
    core::Result<std::vector<core::FolderEntry>> list(const std::filesystem::path& path) override;

    struct Node {
        bool folder = false;
        std::shared_ptr<core::Bytes> content = std::make_shared<core::Bytes>();
        std::shared_ptr<core::Bytes> durable_content = std::make_shared<core::Bytes>();
        std::map<std::string, std::shared_ptr<Node>> entries;
        std::map<std::string, std::shared_ptr<Node>> durable_entries;
    };

private:
    /// Counts the call; false when this call must fail (and applies the fault).
    bool admit();
    std::shared_ptr<Node> find(const std::filesystem::path& path) const;
    /// The folder that holds `path` and the last name, or nothing.
    std::pair<std::shared_ptr<Node>, std::string> find_parent(const std::filesystem::path& path) const;

    std::shared_ptr<Node> root_;
    std::uint64_t calls_ = 0;
    std::uint64_t fail_at_ = 0;
    FaultMode mode_ = FaultMode::Error;
    bool fired_ = false;
    bool dead_ = false;
};

}  // namespace orva::test
