// The texts the shell shows in the UI page (toasts, notices, the status line, the update note), each
// with the id the page finds its Spanish by in es.json and its English, "{}" standing for a value.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orva::desktop {

/// Every text the shell shows; its id is the name with the first "_" written "." (`bookmark_saved`
/// is "bookmark.saved").
enum class UiText {
    visit_guest_started,
    visit_approved,
    visit_wallet_ready,
    visit_not_approved,
    visit_phone_refusing,
    visit_link_dropped_guest,
    visit_link_dropped_strict,
    visit_link_dropped,
    visit_ended_by_phone,
    visit_guest_time_up,
    visit_closed_by_phone,
    visit_idle_closed,
    visit_changes_lost,
    visit_idle_warning,
    visit_guest_ends,
    eggs_hatched,
    eggs_expired,
    eggs_clutch_full,
    connecting_wiping,
    connecting_no_address,
    connecting_bad_address,
    connecting_failed,
    connecting_no_cable,
    connecting_bad_server,
    connecting_code_not_drawn,
    connecting_via_server,
    pairing_guest,
    pairing_after_pairing,
    pairing_not_remembered,
    pairing_forgotten,
    pairing_in_session,
    strict_guest,
    strict_on,
    strict_off,
    strict_in_session,
    bookmark_wallet_closed,
    bookmark_not_saved,
    bookmark_saved,
    bookmark_sealed,
    bookmark_kept,
    bookmark_change_wallet_closed,
    bookmark_not_deleted,
    bookmark_not_secure,
    bookmark_exists,
    bookmark_deleted,
    history_guest,
    history_wallet_closed,
    signin_busy,
    signin_not_saved,
    signin_no_page,
    signin_nothing_typed,
    signin_saved,
    signin_filled,
    signin_no_form,
    signin_page_changed,
    signin_deleted,
    passkey_approve,
    passkey_saved,
    page_no_such_site,
    blocked_https_only,
    blocked_http,
    blocked_local,
    blocked_download,
    sensitive_reconnect,
    sensitive_confirm,
    sensitive_not_confirmed,
    sensitive_confirmed,
    relay_not_changed,
    relay_on_saved,
    relay_off_saved,
    relay_on_visit,
    relay_off_visit,
    settings_wallet_closed,
    sensitive_added,
    sensitive_not_added,
    sensitive_visit_only,
    sensitive_wallet_closed,
    peer_server,
    peer_looking,
    peer_by_cable,
    peer_by_hotspot,
    peer_by_network,
    profile_fresh,
    profile_clearing,
    profile_cleared,
    profile_clear_failed,
    list_built_in,
    list_updated,
    list_update_not_used,
    cert_other_site,
    cert_expired,
    cert_withdrawn,
    cert_not_trusted,
    trackers_on,
    trackers_off,
    banners_on,
    banners_off,
    briefcase_wallet_closed,
    briefcase_too_large,
    briefcase_bad_name,
    briefcase_unreadable,
    briefcase_not_cleaned,
    briefcase_not_added,
    briefcase_added_unchanged,
    briefcase_added_cleaned,
    briefcase_deleted_one,
    briefcase_deleted_many,
    briefcase_folders_not_saved,
    briefcase_too_large_preview,
    briefcase_no_session,
    briefcase_reading,
    briefcase_read_failed,
    fingerprint_on,
    fingerprint_off,
    sensitive_waiting,
    sim_could_not_start,
    sim_no_session,
    sim_no_link,
    sim_ended_saved,
    sim_ended,
    sim_code_refused,
    update_off,
    update_no_feed,
    update_checking,
    update_up_to_date,
    update_installed,
    update_installed_unpruned,
    update_ready,
    update_failed,
    update_stopped,
    update_back,
    update_back_noted,
    update_back_failed,
    cache_needs_wallet,
    cache_needs_remember,
    cache_short_passphrase,
    cache_key_not_kept,
    cache_kept,
    cache_not_saved,
    cache_wiped,
    cache_revoked,
    cache_wrong_passphrase,
    cache_unusable,
    portable_phone_first,
    portable_choose,
    portable_making,
    portable_no_key,
    portable_open_failed,
    portable_ready,
    portable_ready_kept,
    portable_ready_unkept,
    portable_removed,
    portable_make_failed,
    portable_close_waits,
    portable_closing_phone,
    share_wallet_closed,
    share_too_big,
    share_bad_name,
    share_not_added,
    share_link_too_big,
    /// Not a text: how many there are.
    count
};

struct UiTextEntry {
    UiText text;
    std::string_view id;
    /// The English, with "{}" for each value in order.
    std::string_view english;
};

/// The id and English of a text.
const UiTextEntry& ui_text_entry(UiText text);

/// Every text's entry, in the order of `UiText`.
std::span<const UiTextEntry> ui_text_entries();

/// A text with its values, as the shell shows it. The values (sites, the owner's data, the core's
/// own error texts) go in as they are and are never translated.
struct ShownText {
    ShownText(UiText text, std::vector<std::string> values = {}) : text(text), values(std::move(values)) {}

    UiText text;
    std::vector<std::string> values;

    /// The English with each "{}" replaced by the next value; a "{}" without a value stays.
    std::string english() const;
    /// {"id":<id>,"values":[...]} as the page takes it, safe inside a page script.
    std::string json() const;
    bool operator==(const ShownText&) const = default;
};

}  // namespace orva::desktop
