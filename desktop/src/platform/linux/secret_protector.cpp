/*
 * Seals secrets with a 32-byte key kept in the login keyring or, failing that, in a private file
 * of the config folder. Sealing obtains a key, creating one if needed, and puts a version byte and
 * a backend byte ahead of the sealed data; opening asks only the backend named there and creates
 * nothing. Both rebuild the same associated data, so user id, machine id and label must match.
 * Keys are cached in the object, and a keyring failure makes later calls skip the keyring.
 */
#include "platform/linux/secret_protector.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include "base/bytes.hpp"
#include "platform/linux/folders.hpp"
#include "platform/linux/private_files.hpp"
#include "base/text.hpp"

namespace orva::desktop {

namespace fs = std::filesystem;

namespace {

// Leads every blob and is part of the associated data; `unprotect` refuses any other value, so
// raising it makes existing blobs unreadable.
constexpr std::uint8_t kBlobVersion = 1;
// Part of the associated data: with a changed text, blobs sealed before no longer open.
constexpr std::string_view kAdPrefix = "orva/user-secret/v1";
constexpr const char* kServiceAttribute = "purpose";
// The keyring item is found by this attribute. A changed value would miss the stored key, and the
// next `protect` would create another.
constexpr const char* kServiceAttributeValue = "orva/protection-key/v1";
constexpr const char* kServiceItemLabel = "Orva protection key";

// The schema is static because its address goes into asynchronous calls, and an abandoned one can
// outlive the function that started it. The entry with the null name ends the attribute list.
const SecretSchema& protection_key_schema() {
    static const SecretSchema schema = {
        "org.orva.ProtectionKey",
        SECRET_SCHEMA_NONE,
        {{kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return schema;
}

// Unset, empty and relative values all count as not set, so no path depends on the current folder.
std::optional<fs::path> absolute_env_folder(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

// The first file with a usable first line wins. The limit of 255 is needed because
// `associated_data` stores the length in one byte; a longer line is passed over for the next file,
// and with none left the id is empty.
std::string read_machine_id(const std::vector<fs::path>& files) {
    for (const auto& file : files) {
        std::ifstream in(file);
        std::string line;
        if (in && std::getline(in, line)) {
            line = core::strip_whitespace(line);
            if (!line.empty() && line.size() <= 255) return line;
        }
    }
    return {};
}

/// Whether a session bus can be reached without starting one: an address in the environment or
/// the per-user bus socket. Without either, the Secret Service is not tried at all.
bool session_bus_known() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    auto runtime = absolute_env_folder("XDG_RUNTIME_DIR");
    if (!runtime) return false;
    struct stat st {};
    return ::stat((*runtime / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

/// One asynchronous call's outcome, shared with its callback, which may come after the caller
/// gave up on it.
struct AsyncCall {
    // An owned reference, taken in the callback and dropped with the struct.
    GAsyncResult* result = nullptr;
    bool done = false;
    ~AsyncCall() {
        if (result) g_object_unref(result);
    }
};

// `data` is a heap-allocated shared pointer that keeps the outcome alive even after the caller has
// left; the callback frees it. The result needs a reference of its own because the caller's lasts
// only for the callback.
void on_call_ready(GObject*, GAsyncResult* result, gpointer data) {
    auto* holder = static_cast<std::shared_ptr<AsyncCall>*>(data);
    (*holder)->result = G_ASYNC_RESULT(g_object_ref(result));
    (*holder)->done = true;
    delete holder;
}

// Lives on the stack of `run_bounded` while both timers point to it, so they must be destroyed
// before that function returns.
struct Deadline {
    GCancellable* cancellable;
    bool give_up = false;
};

/// Starts a call on the private context and runs that context until the call ends. At the
/// timeout the call is cancelled; should it still not end within a second, it is abandoned.
/// Returns the finished call, or null when it was abandoned.
template <typename Start>
std::shared_ptr<AsyncCall> run_bounded(GMainContext* context, std::chrono::milliseconds timeout, Start start) {
    // Calls started while this context is the thread's default deliver their callbacks to it.
    // Without the push they would go to another context and the loop below would not see them end.
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    auto call = std::make_shared<AsyncCall>();
    start(cancellable, on_call_ready, new std::shared_ptr<AsyncCall>(call));

    Deadline deadline{cancellable};
    // With a timeout of 5000 ms this timer cancels at 5000 and the second gives up at 6000.
    GSource* cancel_source = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        cancel_source,
        [](gpointer data) -> gboolean {
            g_cancellable_cancel(static_cast<Deadline*>(data)->cancellable);
            return G_SOURCE_REMOVE;
        },
        &deadline, nullptr);
    g_source_attach(cancel_source, context);
    // Cancelling only asks the call to stop; it normally still ends through its callback, with an
    // error. The extra second leaves time to collect that.
    GSource* give_up_source = g_timeout_source_new(static_cast<guint>(timeout.count() + 1000));
    g_source_set_callback(
        give_up_source,
        [](gpointer data) -> gboolean {
            static_cast<Deadline*>(data)->give_up = true;
            return G_SOURCE_REMOVE;
        },
        &deadline, nullptr);
    g_source_attach(give_up_source, context);

    while (!call->done && !deadline.give_up) g_main_context_iteration(context, TRUE);

    // Destroying detaches the timers, whether or not they have fired, so neither can reach the
    // dead `deadline` in a later run of the same context. The unref then drops the reference from
    // their creation.
    g_source_destroy(cancel_source);
    g_source_unref(cancel_source);
    g_source_destroy(give_up_source);
    g_source_unref(give_up_source);
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    if (!call->done) return nullptr;
    return call;
}

/// The key from its stored text, standard base64 with padding; none unless that is exactly 32
/// bytes.
std::optional<core::Key32> key_from_text(const char* text) {
    std::string_view stored = text;
    core::Key32 key;
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, sodium leaves text after the base64 for the caller to notice, hence
    // the comparison with the end. The length check is needed as well, since a shorter key decodes
    // without error.
    if (sodium_base642bin(key.data(), key.size(), stored.data(), stored.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != stored.data() + stored.size() || length != key.size())
        return std::nullopt;
    return key;
}

/// The key as it is stored: standard base64 with padding, in a text the caller wipes.
std::string key_text(const core::Key32& key) {
    // 32 bytes make 44 characters, and sodium's length counts the terminating zero, so 45 are
    // reserved and 44 remain.
    std::string text(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating zero
    return text;
}

// Only `Missing` lets `key_file_key` create a key; an `Unusable` file is left as it is, not
// replaced.
enum class KeyFileRead { Found, Missing, Unusable };

/// Reads the key file without following a link; it must be a regular file of this user that no
/// one else may read, exactly 32 bytes long.
KeyFileRead read_key_file(const fs::path& path, uid_t uid, std::optional<core::Key32>& key) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A link at this path fails to open with an error other than ENOENT and so counts as unusable,
    // not as missing.
    if (fd < 0) return errno == ENOENT ? KeyFileRead::Missing : KeyFileRead::Unusable;
    struct stat st {};
    core::Key32 bytes;
    // The checks use the open descriptor, so they hold for the very file that is read, whatever
    // the path names by then. Mode 0640 & 077 leaves 040 and is refused; 0600 and 0400 pass.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0 &&
              st.st_size == 32;
    std::size_t got = 0;
    while (ok && got < 32) {
        ssize_t n = ::read(fd, bytes.data() + got, 32 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok) return KeyFileRead::Unusable;
    key = std::move(bytes);
    return KeyFileRead::Found;
}

/// Writes a fresh key into a private sibling and links it into place, so that a reader never
/// sees half a key and two runs that race agree on the one that landed first.
bool create_key_file(const fs::path& path) {
    if (!make_private_folder(path.parent_path())) return false;
    auto sibling = path;
    // The process id keeps two running processes off each other's sibling; the unlink that follows
    // clears one left by an earlier process with the same id.
    sibling += "." + std::to_string(::getpid()) + ".tmp";
    ::unlink(sibling.c_str());
    core::Key32 key = core::random_key32();
    bool ok = write_private_file(sibling, key.view(), FileFlush::Yes);
    // Unlike a rename, link fails when the name exists, so a key already in place is not replaced.
    // EEXIST counts as success because a key file is there, though not necessarily with the key
    // made here; the caller has to read it back.
    bool linked = ok && (::link(sibling.c_str(), path.c_str()) == 0 || errno == EEXIST);
    ::unlink(sibling.c_str());
    return linked;
}

}  // namespace

std::string_view protection_backend_text(ProtectionBackend backend) {
    switch (backend) {
        case ProtectionBackend::SecretService: return "the Secret Service (login keyring)";
        case ProtectionBackend::KeyFile: return "a private key file in the config folder";
        case ProtectionBackend::None: break;
    }
    return "not used yet";
}

std::optional<core::SecretBytes> dpapi_protect(SecretProtector& protector, core::ByteView input,
                                               ProtectDirection direction, core::ByteView label) {
    // The label is bound as associated data in both directions, so the one used for protecting is
    // needed again here.
    if (direction == ProtectDirection::Unprotect) return protector.unprotect(input, label);
    auto sealed = protector.protect(input, label);
    if (!sealed) return std::nullopt;
    // The sealed bytes are copied into the secret type so that both directions return the same
    // type, and the plain copy is wiped.
    auto out = core::to_secret(*sealed);
    core::wipe(*sealed);
    return out;
}

LinuxSecretProtector::LinuxSecretProtector(LinuxProtectorSettings settings) : settings_(std::move(settings)) {
    // An id of -1 stands for the effective user. It is settled before any use, as it goes into the
    // associated data and the key file's owner check.
    if (settings_.uid == static_cast<uid_t>(-1)) settings_.uid = ::geteuid();
    if (settings_.config_folder.empty()) {
        // When neither variable holds an absolute path the folder stays empty, `key_file_path`
        // gives none and the key file is not available.
        if (auto config = absolute_env_folder("XDG_CONFIG_HOME")) {
            settings_.config_folder = *config / "Orva";
        } else if (auto home = absolute_env_folder("HOME")) {
            settings_.config_folder = *home / ".config" / "Orva";
        }
    }
    machine_id_ = read_machine_id(settings_.machine_id_files);
    // A context of its own means that waiting for the keyring does not run other event sources of
    // the program in between.
    context_ = g_main_context_new();
}

LinuxSecretProtector::~LinuxSecretProtector() {
    if (context_) g_main_context_unref(context_);
}

std::optional<fs::path> LinuxSecretProtector::key_file_path() const {
    if (settings_.config_folder.empty()) return std::nullopt;
    return settings_.config_folder / kProtectionKeyFileName;
}

core::Bytes LinuxSecretProtector::associated_data(std::uint8_t version, ProtectionBackend backend,
                                                  core::ByteView label) const {
    // Sealing and opening must build exactly the same bytes, so any change of order or width locks
    // out existing blobs. The length byte keeps id and label apart: id "ab" with label "c" gives
    // 2,a,b,c, while "a" with "bc" gives 1,a,b,c.
    core::Bytes ad = core::to_bytes(kAdPrefix);
    ad.push_back(version);
    ad.push_back(static_cast<std::uint8_t>(backend));
    core::put_u32(ad, static_cast<std::uint32_t>(settings_.uid));
    ad.push_back(static_cast<std::uint8_t>(machine_id_.size()));
    ad.insert(ad.end(), machine_id_.begin(), machine_id_.end());
    ad.insert(ad.end(), label.begin(), label.end());
    return ad;
}

std::optional<core::Key32> LinuxSecretProtector::secret_service_key(bool create) {
    if (service_key_) return service_key_;
    // After a failure the keyring is not asked again, which spares later calls from waiting out
    // the timeout each time.
    if (!settings_.use_secret_service || service_failed_) return std::nullopt;
    if (!session_bus_known()) {
        service_failed_ = true;
        return std::nullopt;
    }
    const SecretSchema* schema = &protection_key_schema();
    // The outer optional is empty when the lookup failed, the inner one when the keyring answered
    // that it holds no key. Only the second case may lead to a new key.
    auto lookup = [&]() -> std::optional<std::optional<core::Key32>> {
        auto call = run_bounded(context_, settings_.secret_service_timeout,
                                [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
                                    secret_password_lookup(schema, cancellable, ready, data, kServiceAttribute,
                                                           kServiceAttributeValue, nullptr);
                                });
        if (!call) return std::nullopt;
        GError* error = nullptr;
        gchar* text = secret_password_lookup_finish(call->result, &error);
        if (error) {
            g_error_free(error);
            return std::nullopt;
        }
        if (!text) return std::optional<core::Key32>{};
        auto key = key_from_text(text);
        secret_password_free(text);
        // A stored text that is not a valid key counts as a failure, not as absent, so it is not
        // overwritten with a new key.
        if (!key) return std::nullopt;
        return key;
    };

    auto found = lookup();
    if (!found) {
        service_failed_ = true;
        return std::nullopt;
    }
    if (!*found && create) {
        core::Key32 fresh = core::random_key32();
        std::string text = key_text(fresh);
        auto call = run_bounded(context_, settings_.secret_service_timeout,
                                [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
                                    secret_password_store(schema, SECRET_COLLECTION_DEFAULT, kServiceItemLabel,
                                                          text.c_str(), cancellable, ready, data, kServiceAttribute,
                                                          kServiceAttributeValue, nullptr);
                                });
        // The encoded key is wiped before the outcome is looked at, so every path below leaves
        // without it.
        core::wipe(text);
        bool stored = false;
        if (call) {
            GError* error = nullptr;
            stored = secret_password_store_finish(call->result, &error);
            if (error) g_error_free(error);
        }
        if (!stored) {
            service_failed_ = true;
            return std::nullopt;
        }
        // Read it back: when two runs stored at once, the one the keyring kept wins.
        found = lookup();
        if (!found || !*found) {
            service_failed_ = true;
            return std::nullopt;
        }
    }
    // With `create` false and no key stored, nothing is cached and no failure is noted, so a later
    // `protect` can still create the key.
    if (*found) service_key_ = std::move(**found);
    return service_key_;
}

std::optional<core::Key32> LinuxSecretProtector::key_file_key(bool create) {
    if (file_key_) return file_key_;
    auto path = key_file_path();
    if (!path) return std::nullopt;
    std::optional<core::Key32> key;
    auto read = read_key_file(*path, settings_.uid, key);
    // The file is read again after creation instead of using the key just made, since another
    // run's key may have landed first. The second read also applies the owner, mode and size
    // checks.
    if (read == KeyFileRead::Missing && create && create_key_file(*path))
        read = read_key_file(*path, settings_.uid, key);
    if (read != KeyFileRead::Found) return std::nullopt;
    file_key_ = std::move(key);
    return file_key_;
}

std::optional<core::Bytes> LinuxSecretProtector::protect(core::ByteView plaintext, core::ByteView label) {
    auto backend = ProtectionBackend::SecretService;
    // The backend has to be settled before sealing, because its number goes into the associated
    // data as well as the blob.
    auto key = secret_service_key(true);
    if (!key) {
        backend = ProtectionBackend::KeyFile;
        key = key_file_key(true);
    }
    if (!key) return std::nullopt;
    auto sealed = core::seal(*key, plaintext, associated_data(kBlobVersion, backend, label));
    if (!sealed) return std::nullopt;
    // The blob is the version, the backend number, then the sealed bytes. As both header bytes are
    // also bound in the associated data, changing the backend byte makes opening fail even if that
    // backend has a key.
    core::Bytes out{kBlobVersion, static_cast<std::uint8_t>(backend)};
    out.insert(out.end(), sealed->begin(), sealed->end());
    core::wipe(*sealed);
    // Set only after success, so a failed call leaves the previously reported backend.
    backend_ = backend;
    return out;
}

std::optional<core::SecretBytes> LinuxSecretProtector::unprotect(core::ByteView sealed, core::ByteView label) {
    // The size test must come first, as the two header bytes are read by index here and below.
    if (sealed.size() < 2 || sealed[0] != kBlobVersion) return std::nullopt;
    // Any byte value can arrive here; one that names neither backend leaves the key empty and ends
    // at the check below.
    auto backend = static_cast<ProtectionBackend>(sealed[1]);
    std::optional<core::Key32> key;
    if (backend == ProtectionBackend::SecretService) {
        // Nothing is created while opening: a fresh key could not open a blob sealed with another
        // one.
        key = secret_service_key(false);
    } else if (backend == ProtectionBackend::KeyFile) {
        key = key_file_key(false);
    }
    if (!key) return std::nullopt;
    auto opened = core::open_sealed(*key, sealed.subspan(2), associated_data(kBlobVersion, backend, label));
    if (!opened) return std::nullopt;
    backend_ = backend;
    return std::move(*opened);
}

}  // namespace orva::desktop
