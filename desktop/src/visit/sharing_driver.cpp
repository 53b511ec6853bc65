#include "visit/sharing_driver.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "app/script_json.hpp"
#include "app/state.hpp"
#include "app/state_push.hpp"
#include "base/ip_address.hpp"
#include "base/text.hpp"
#include "link/messages.hpp"
#include "phone/qr_code.hpp"
#include "share/media_cleaner.hpp"
#include "share/send_code.hpp"
#include "visit/file_names.hpp"
#include "visit/wallet_from_phone.hpp"

namespace orva::desktop {

namespace {

constexpr std::uint8_t kBriefcaseClass = 5;
constexpr std::string_view kBriefcasePrefix = "briefcase/";
constexpr std::string_view kNoAddress = "Connect to Wi-Fi or turn on the hotspot first, then try again.";
constexpr std::string_view kSent = "Sent. It is in the other phone's Briefcase.";
constexpr std::string_view kReceived = "Received. It is in your Briefcase.";
constexpr std::string_view kNothingKept = "Nothing was kept.";

std::string_view kind_name(ShareKind kind) {
    switch (kind) {
        case ShareKind::Nearby: return "nearby";
        case ShareKind::Send: return "send";
        case ShareKind::Receive: return "receive";
        case ShareKind::Protected: return "protected";
        case ShareKind::Open: return "open";
        case ShareKind::None: break;
    }
    return "";
}

std::string optional_json(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }

void drop_transfer(SharingDriver& driver) {
    if (driver.transfer) core::cancel_transfer(*driver.transfer);
    driver.transfer.reset();
}

/// A Briefcase name not yet taken by a file or by a write still waiting for the phone: the name
/// itself, else "stem (n).ext" for n from 2 to 999; the name itself when all are taken.
std::string free_briefcase_name(const BriefcaseItems& briefcase, const std::string& name) {
    auto taken = [&](std::string_view candidate) {
        return std::ranges::any_of(briefcase.files, [&](const auto& f) { return f.name.view() == candidate; }) ||
               std::ranges::any_of(briefcase.pending,
                                   [&](const auto& entry) { return entry.second.name.view() == candidate; });
    };
    for (std::uint64_t n = 1; n <= 999; ++n) {
        auto candidate = n == 1 ? name : numbered_file_name(name, n);
        if (!taken(candidate)) return candidate;
    }
    return name;
}

}  // namespace

core::TransferOptions sharing_transfer_options() {
    core::TransferOptions options;
    options.code_lifetime = 120;
    options.confirm_window = 120;
    options.allow_loopback = false;
    options.max_received_bytes = core::kMaxJournalPayloadBytes;
    return options;
}

std::optional<std::string> local_private_ipv4_text() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (auto* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        auto address = core::IpAddress::v4_from(reinterpret_cast<const std::uint8_t*>(&in->sin_addr.s_addr));
        if (core::is_private_ipv4(address, false)) found = core::ip_address_text(address);
    }
    ::freeifaddrs(list);
    return found;
}

void share_briefcase_file(AppState& state, ShareKind kind, std::uint32_t item_id) {
    if (!wallet_from_phone(state)) {
        ui_toast(state, UiText::share_wallet_closed);
        return;
    }
    if (kind != ShareKind::Send) return;
    const auto& files = state.visit.briefcase.files;
    auto entry = std::ranges::find_if(files, [&](const auto& f) { return f.item_id == item_id; });
    if (entry == files.end()) return;
    if (entry->size > core::kMaxOfferedFileBytes) {
        ui_toast(state, UiText::share_too_big);
        return;
    }
    if (!entry->bytes) return;  // its bytes are still on the phone
    core::SecretBytes copy = *entry->bytes;
    start_send(state.sharing, entry->name.view(), copy);
}

void start_send(SharingDriver& driver, std::string_view name, core::ByteView bytes) {
    stop_sharing(driver);
    driver.kind = ShareKind::Send;
    driver.file_name = std::string(name);
    driver.sending = true;
    auto address = driver.local_address ? driver.local_address() : local_private_ipv4_text();
    if (!address) {
        driver.err = std::string(kNoAddress);
        return;
    }
    auto offer = core::offer_file(*address, name, bytes, driver.options);
    if (!offer) {
        set_share_error(driver, offer.error());
        return;
    }
    driver.transfer = std::move(offer->first);
    driver.code = std::move(offer->second);
}

void enter_receive_mode(SharingDriver& driver) {
    stop_sharing(driver);
    driver.kind = ShareKind::Receive;
}

void start_receive(SharingDriver& driver, std::string_view code_text) {
    if (driver.kind != ShareKind::Receive) enter_receive_mode(driver);
    drop_transfer(driver);
    driver.err.reset();
    driver.answered = false;
    driver.taken = false;
    auto session = core::receive_with_send_code(core::trim_white_space(code_text), driver.options);
    if (!session) {
        set_share_error(driver, session.error());
        return;
    }
    driver.transfer = std::move(*session);
}

void answer_sharing(SharingDriver& driver, bool yes) {
    if (!driver.transfer || driver.answered) return;
    if (core::transfer_phase(*driver.transfer) != core::TransferPhase::Comparing) return;
    core::answer_transfer(*driver.transfer, yes);
    driver.answered = true;
}

std::optional<ArrivedFile> poll_sharing(SharingDriver& driver) {
    if (!driver.transfer) return std::nullopt;
    switch (core::transfer_phase(*driver.transfer)) {
        case core::TransferPhase::Done:
            if (driver.sending) {
                driver.info = std::string(kSent);
                drop_transfer(driver);
            } else if (!driver.taken) {
                driver.taken = true;
                auto file = core::take_received_file(*driver.transfer);
                if (!file) {
                    set_share_error(driver, file.error());
                    driver.transfer.reset();
                    return std::nullopt;
                }
                drop_transfer(driver);
                return ArrivedFile{std::move(file->name), std::move(file->bytes)};
            }
            return std::nullopt;
        case core::TransferPhase::Failed: {
            auto message = core::transfer_message(*driver.transfer);
            driver.err = message.empty() ? std::string(kNothingKept) : message;
            drop_transfer(driver);
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

void keep_received_file(AppState& state, ArrivedFile file) {
    auto& driver = state.sharing;
    if (!wallet_from_phone(state)) {
        ui_toast(state, UiText::share_wallet_closed);
        return;
    }
    auto name = clean_file_name(file.name);
    if (!name) {
        ui_toast(state, UiText::share_bad_name);
        return;
    }
    auto cleaned = core::clean_media(file.bytes);
    if (!cleaned) {
        set_share_error(driver, cleaned.error());
        driver.unsaved = std::move(file);
        return;
    }
    auto stored = free_briefcase_name(state.visit.briefcase, *name);
    auto size = cleaned->bytes.size();
    auto write = state.wallet_writer.put
                     ? state.wallet_writer.put(state, 0, kBriefcaseClass, std::string(kBriefcasePrefix) + stored,
                                               cleaned->bytes)
                     : std::nullopt;
    if (!write) {
        driver.err = ShownText(UiText::share_not_added, {stored}).english();
        driver.unsaved = std::move(file);
        return;
    }
    // The file joins the Briefcase once the phone acknowledges it, apart from the owner's own
    // additions, which wait under their own change ids.
    state.visit.briefcase.pending[write->sequence] = BriefcaseFile{core::SecretString(stored),
                                                                   std::move(cleaned->bytes), size, 0};
    driver.info = std::string(kReceived);
}

void stop_sharing(SharingDriver& driver) {
    drop_transfer(driver);
    driver.file_name.clear();
    driver.err.reset();
    driver.info.reset();
    driver.link.reset();
    driver.code.reset();
    driver.saved.reset();
    driver.package.reset();  // the secret buffers wipe themselves
    driver.staging.reset();
    driver.staged_size = 0;
    driver.unsaved.reset();
    driver.last_pushed.clear();
    driver.sending = false;
    driver.answered = false;
    driver.taken = false;
    driver.kind = ShareKind::None;
}

void set_share_error(SharingDriver& driver, const core::CoreError& error) { driver.err = error.display(); }

std::optional<std::string> sharing_state_json(SharingDriver& driver, bool force) {
    std::string text;
    if (driver.kind == ShareKind::None) {
        text = "null";
    } else {
        int phase = -1;
        std::string sas;
        std::string offer = "null";
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        if (driver.transfer) {
            auto& session = *driver.transfer;
            phase = static_cast<int>(core::transfer_phase(session));
            sas = core::transfer_codes_text(session);
            if (auto offered = core::transfer_offer_info(session))
                offer = "{\"n\":" + json_string(offered->name) + ",\"s\":" + std::to_string(offered->size) + "}";
            std::tie(done, total) = core::transfer_progress(session);
        }
        std::optional<std::string> qr;
        if (driver.kind == ShareKind::Send && driver.code && phase == 0) qr = qr_svg_data_url(*driver.code);
        text = "{\"kind\":" + json_string(kind_name(driver.kind)) + ",\"file\":" + json_string(driver.file_name) +
               ",\"err\":" + optional_json(driver.err) + ",\"info\":" + optional_json(driver.info) +
               ",\"link\":" + optional_json(driver.link) + ",\"qr\":" + optional_json(qr) + ",\"secs\":0" +
               ",\"code\":" + optional_json(driver.code) + ",\"phase\":" + std::to_string(phase) +
               ",\"sas\":" + json_string(sas) + ",\"offer\":" + offer + ",\"done\":" + std::to_string(done) +
               ",\"total\":" + std::to_string(total) + ",\"answered\":" + (driver.answered ? "true" : "false") +
               ",\"saved\":" + (driver.saved ? json_string(driver.saved->string()) : std::string("null")) +
               ",\"package\":" + (driver.package ? "true" : "false") +
               ",\"reading\":" + (driver.staging ? "true" : "false") + "}";
    }
    if (!force && text == driver.last_pushed) return std::nullopt;
    driver.last_pushed = text;
    return text;
}

}  // namespace orva::desktop
