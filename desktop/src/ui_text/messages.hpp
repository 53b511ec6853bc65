// The texts the shell shows in the UI page (toasts, notices, the status line, the update note), each
// with the id the page finds its Spanish by in es.json and its English, "{}" standing for a value.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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
    failure_crypto,
    failure_format,
    failure_io,
    failure_rejected,
    failure_file,
    failure_download_status,
    failure_download_http,
    failure_download,
    failure_no_build,
    problem_dns_not_started,
    problem_media_not_started,
    problem_media_not_made,
    problem_media_not_listening,
    problem_close_unconfirmed,
    problem_browsing_data,
    problem_ui_cache,
    problem_copy_not_refreshed,
    problem_item_unreadable,
    problem_display_unreadable,
    problem_session_unreadable,
    problem_relay_unreadable,
    problem_anonymous_cookies,
    problem_egg_refused,
    problem_item_request,
    problem_egg_unreadable,
    problem_clutch_folder,
    problem_cookies_unread,
    problem_cookies_unreadable,
    problem_cookie_not_applied,
    problem_egg_not_sealed,
    problem_no_attempt,
    problem_phone_not_remembered,
    problem_data_not_cleared,
    problem_sim,
    problem_sim_record,
    problem_sim_rollback,
    problem_sim_serve,
    problem_sim_count,
    problem_unknown_command,
    problem_unexpected_source,
    problem_capture,
    problem_banners,
    problem_no_filter,
    problem_no_params_script,
    problem_no_banner_script,
    problem_no_passkeys,
    dns_resolvers,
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
    sim_disconnected_here,
    update_off,
    update_no_feed,
    update_checking,
    update_checked_now,
    update_list_current,
    update_list_installed,
    update_list_none,
    update_list_not_updated,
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
    cache_keyring_failed,
    cache_no_data_folder,
    cache_folder_failed,
    cache_write_failed,
    cache_no_key,
    cache_no_identity,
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

struct ShownText;

/// One value of a shown text: a text that goes in as it is (a site, the owner's data, a figure, a
/// library's or the system's own words), or a text of the shell's own that the page shows in its
/// language: one of `UiText` with values of its own, or a fixed text by its catalogue id.
struct ShownValue {
    ShownValue(std::string text) : text(std::move(text)) {}
    ShownValue(std::string_view text) : text(text) {}
    ShownValue(const char* text) : text(text) {}
    ShownValue(ShownText shown);

    /// A fixed text of the shell, by the id its Spanish is found by.
    static ShownValue by_id(std::string id, std::string english);

    /// The English the value stands for.
    std::string english() const;
    /// The value for the page: the text itself, or {"id","text","values"}.
    nlohmann::ordered_json page_json() const;
    friend bool operator==(const ShownValue&, const ShownValue&);

    /// The text itself; for a fixed text of the shell, its English.
    std::string text;
    /// The catalogue id of a fixed text of the shell; empty for any other value.
    std::string id;
    /// The text of the shell this value is, when it is one of `UiText`.
    std::vector<ShownText> shown;
};

/// A text with its values, as the shell shows it. The values from sites and the owner's data go in
/// as they are and are never translated; a failure of the core or the system goes in as the
/// shell's own text where it is one (`failure_texts.hpp`).
struct ShownText {
    ShownText(UiText text, std::vector<ShownValue> values = {}) : text(text), values(std::move(values)) {}

    UiText text;
    std::vector<ShownValue> values;

    /// The English with each "{}" replaced by the next value; a "{}" without a value stays.
    std::string english() const;
    /// {"id":<id>,"values":[...]} as the page takes it, safe inside a page script; a value that is
    /// a text of the shell is {"id","text","values"} itself.
    std::string json() const;
    /// {"id","text","values"}: the text with its English, as the pushed state carries it.
    nlohmann::ordered_json page_json() const;
    friend bool operator==(const ShownText&, const ShownText&) = default;
};

}  // namespace orva::desktop
