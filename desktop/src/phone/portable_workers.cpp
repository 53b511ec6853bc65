#include "phone/portable_workers.hpp"

#include <mutex>
#include <utility>

#include "wallet/portable.hpp"
#include "wallet/records.hpp"
#include "wallet/vault.hpp"

namespace orva::desktop {

namespace {

/// Copies the items into the new drive's Vault: ids 1, 2, 3, ... in list order, one save.
core::Status copy_items(const std::filesystem::path& drive, const core::Key32& ark,
                        const std::vector<PortableItem>& items, core::FileOps& files) {
    if (items.empty()) return {};
    auto vault = ORVA_TRY(core::vault_open(core::portable_vault_path(drive), ark, files));
    std::uint32_t id = 0;
    for (const auto& item : items)
        ORVA_TRY(core::vault_put(vault, ark, ++id, item.item_class, item.name,
                                 core::ByteView(item.data.data(), item.data.size())));
    return core::vault_save(vault, ark);
}

/// Takes away what a failed make created. A drive that already had a header is left alone: the
/// make stopped before touching it. Otherwise nothing there is a Portable yet, so the folder
/// goes when the make created it, and its header and Vault go when it was already there.
void remove_failed_make(const std::filesystem::path& drive, bool folder_was_there, core::FileOps& files) {
    if (!folder_was_there) {
        (void)files.remove_all(core::portable_folder(drive));
        return;
    }
    auto header = core::portable_header_path(drive);
    (void)files.remove_file(header);
    (void)files.remove_file(std::filesystem::path(header) += ".tmp");
    (void)files.remove_all(core::portable_vault_path(drive));
}

/// Whether something is at the path; an unreadable path counts as there.
bool present(core::FileOps& files, const std::filesystem::path& path) {
    auto kind = files.kind(path);
    return !kind || *kind != core::FileKind::Missing;
}

}  // namespace

void portable_make_thread(PortableMakeJob job) {
    auto& files = *job.files;
    const bool had_header = present(files, core::portable_header_path(job.drive));
    const bool folder_was_there = present(files, core::portable_folder(job.drive));

    std::optional<std::string_view> passphrase;
    if (!job.passphrase.empty()) passphrase = job.passphrase.view();
    auto made = core::create_portable_drive(job.drive, passphrase, job.phone_key, files);
    core::Status copied = made ? copy_items(job.drive, made->ark, job.items, files) : core::Status{};

    event::PortableMade report;
    if (!made || !copied) {
        report.drive_id = std::unexpected(made ? copied.error().display() : made.error().display());
        if (!had_header) remove_failed_make(job.drive, folder_was_there, files);
    } else {
        report.drive_id = made->drive_id;
        report.phone_key = std::move(job.phone_key);
    }
    // The ark goes with `made`, the passphrase, the items' data and an unused phone key with the
    // job: each wipes itself.
    job.events.post(std::move(report));
}

void portable_open_thread(PortableOpenJob job) {
    auto unlocked = core::unlock_portable_with_passphrase(job.drive, job.passphrase.view(), *job.files);
    event::PortableOpened report;
    if (unlocked)
        report.opened = event::OpenedPortable{job.drive.string(), std::move(unlocked->ark)};
    else
        report.opened = std::unexpected(unlocked.error().display());
    job.events.post(std::move(report));
}

std::optional<core::SecretBytes> encode_sensitive_sites_locked(SensitiveSiteState& sites) {
    std::lock_guard lock(sites.mutex);
    auto encoded = core::encode_sensitive_sites(sites.hosts);
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
}

void portable_items_push(std::vector<PortableItem>& items, PortableItem item) { items.push_back(std::move(item)); }

void portable_session_thread(core::CarryOnService service, ConnectAttempt attempt) {
    auto link = core::connect_carry_on_service(service->local_pipe, *attempt.link_identity, attempt.link_settings);
    // The session holds what it needs of the service; the shell keeps the service running.
    service.reset();
    if (!link) {
        attempt.events.post(event::ConnectFailed{attempt.generation, link.error().display(), false});
        return;
    }
    attempt.pinned.reset();
    start_session(std::move(*link), std::move(attempt), false);
}

}  // namespace orva::desktop
