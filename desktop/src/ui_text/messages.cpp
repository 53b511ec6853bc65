/*
 * Holds the shell's fixed sentences, each with a catalogue id and an English pattern, and turns a
 * sentence with its values into English text or JSON for the page. The table is indexed by the
 * `UiText` number, which compile-time checks keep right. A `ShownText` names an entry and holds
 * the values for its "{}" blanks; a `ShownValue` is a plain string, a string with an id, or
 * another `ShownText`. Both outputs are built by the two types calling each other down to the
 * innermost value, so a nested reason keeps its own id inside the sentence around it.
 */
#include "ui_text/messages.hpp"

#include <array>

#include "app/script_json.hpp"

namespace orva::desktop {

namespace {

using enum UiText;

// A row is found by its position, so a new text needs its enumerator and its row at the same place
// in both lists. Blanks are filled from left to right with the caller's values, so changing their
// number or order here means changing the callers too: `sensitive_not_added` takes the site first
// and the reason second. The `failure_` rows except `failure_rejected` are also passed to
// `match_shown_text` by failure_texts.cpp to recognise texts written elsewhere, so rewording one
// can stop a failure from being shown by its id.
constexpr std::array kEntries{
    UiTextEntry{visit_guest_started, "visit.guest_started",
                "Guest session: your logins and bookmarks, no files, for 30 minutes."},
    UiTextEntry{visit_approved, "visit.approved", "Approved. Your most important data arrives first."},
    UiTextEntry{visit_wallet_ready, "visit.wallet_ready", "All set. Your Wallet is open (sign-ins ready in {})."},
    UiTextEntry{visit_not_approved, "visit.not_approved", "Your phone did not approve this computer."},
    UiTextEntry{visit_phone_refusing, "visit.phone_refusing",
                "Your phone is refusing new computers for a few minutes after several attempts that were not "
                "approved."},
    UiTextEntry{visit_link_dropped_guest, "visit.link_dropped_guest",
                "The link to your phone dropped. Guest session: reconnect to save your changes."},
    UiTextEntry{visit_link_dropped_strict, "visit.link_dropped_strict",
                "The link to your phone dropped. Strict mode: reconnect to save your changes."},
    UiTextEntry{visit_link_dropped, "visit.link_dropped",
                "The link to your phone dropped. Keep browsing; new changes are sealed as eggs."},
    UiTextEntry{visit_ended_by_phone, "visit.ended_by_phone",
                "Your phone ended this session. This computer was wiped."},
    UiTextEntry{visit_guest_time_up, "visit.guest_time_up",
                "The guest session's time was up. This computer was wiped."},
    UiTextEntry{visit_closed_by_phone, "visit.closed_by_phone",
                "Your phone closed the session. This computer was wiped."},
    UiTextEntry{visit_idle_closed, "visit.idle_closed",
                "Your Wallet closed after {} minutes without use. Nothing readable is left on this computer."},
    UiTextEntry{visit_changes_lost, "visit.changes_lost",
                "{} change(s) made while the link to your phone was down were not saved."},
    UiTextEntry{visit_idle_warning, "visit.idle_warning",
                "Your Wallet closes in a minute: this computer has not been used for a while."},
    UiTextEntry{visit_guest_ends, "visit.guest_ends", "Guest session: it ends in {} min."},
    UiTextEntry{eggs_hatched, "eggs.hatched", "{} egg(s) hatched into your Dozid-Uv."},
    UiTextEntry{eggs_expired, "eggs.expired", "{} egg(s) did not hatch in time and were deleted."},
    UiTextEntry{eggs_clutch_full, "eggs.clutch_full",
                "The clutch is full or unavailable: reconnect to save your changes."},
    UiTextEntry{connecting_wiping, "connecting.wiping",
                "Finishing the wipe of the last session. Try again in a moment."},
    UiTextEntry{connecting_no_address, "connecting.no_address", "Enter your phone's address first."},
    UiTextEntry{connecting_bad_address, "connecting.bad_address",
                "Enter the address as IP:port, for example 192.168.1.20:7777."},
    UiTextEntry{connecting_failed, "connecting.failed", "Could not connect: {}"},
    UiTextEntry{connecting_no_cable, "connecting.no_cable",
                "No USB cable or hotspot connection to a phone was found on this computer."},
    UiTextEntry{connecting_bad_server, "connecting.bad_server",
                "Enter your server as http://address:port, for example http://192.0.2.10:7780."},
    UiTextEntry{connecting_code_not_drawn, "connecting.code_not_drawn", "The code could not be drawn."},
    UiTextEntry{connecting_via_server, "connecting.via_server",
                "Your phone is not on this network: meeting it through your server…"},
    UiTextEntry{pairing_guest, "pairing.guest", "A guest session never remembers your phone."},
    UiTextEntry{pairing_after_pairing, "pairing.after_pairing", "Your phone will be remembered after you pair it."},
    UiTextEntry{pairing_not_remembered, "pairing.not_remembered",
                "This computer no longer remembers your phone after you leave."},
    UiTextEntry{pairing_forgotten, "pairing.forgotten",
                "Your phone is forgotten. Connect again to pair it with a new code."},
    UiTextEntry{pairing_in_session, "pairing.in_session",
                "Remembering your phone cannot change during a session: leave it first."},
    UiTextEntry{strict_guest, "strict.guest", "A guest session never leaves eggs on this computer."},
    UiTextEntry{strict_on, "strict.on",
                "Strict mode on: no eggs. Changes made while the link is down are lost when you leave."},
    UiTextEntry{strict_off, "strict.off", "Strict mode off: changes made while the link is down are sealed as eggs."},
    UiTextEntry{strict_in_session, "strict.in_session", "Strict mode cannot change during a session: leave it first."},
    UiTextEntry{bookmark_wallet_closed, "bookmark.wallet_closed", "Open your Wallet to save bookmarks."},
    UiTextEntry{bookmark_not_saved, "bookmark.not_saved", "Bookmark not saved. Try again in a moment."},
    UiTextEntry{bookmark_saved, "bookmark.saved", "Bookmark saved to your Wallet."},
    UiTextEntry{bookmark_sealed, "bookmark.sealed",
                "Bookmark sealed as an egg. It hatches into your Wallet when you reconnect."},
    UiTextEntry{bookmark_kept, "bookmark.kept", "Bookmark kept until you reconnect (strict mode: not sealed)."},
    UiTextEntry{bookmark_change_wallet_closed, "bookmark.change_wallet_closed",
                "Open your Wallet to change bookmarks."},
    UiTextEntry{bookmark_not_deleted, "bookmark.not_deleted", "Bookmark not deleted. Try again in a moment."},
    UiTextEntry{bookmark_not_secure, "bookmark.not_secure",
                "Only a secure (https) page that opened can be bookmarked."},
    UiTextEntry{bookmark_exists, "bookmark.exists", "This page is already in your bookmarks."},
    UiTextEntry{bookmark_deleted, "bookmark.deleted", "Bookmark deleted: {}."},
    UiTextEntry{history_guest, "history.guest", "History is not kept in a guest session."},
    UiTextEntry{history_wallet_closed, "history.wallet_closed", "Open your Wallet to change history."},
    UiTextEntry{signin_busy, "signin.busy", "Saving your last change. Try again in a moment."},
    UiTextEntry{signin_not_saved, "signin.not_saved", "Your sign-ins could not be saved. Try again in a moment."},
    UiTextEntry{signin_no_page, "signin.no_page", "Open your Wallet and a secure sign-in page first."},
    UiTextEntry{signin_nothing_typed, "signin.nothing_typed", "Type your username and password on the page first."},
    UiTextEntry{signin_saved, "signin.saved", "Login saved in your Wallet."},
    UiTextEntry{signin_filled, "signin.filled", "Filled from your Wallet."},
    UiTextEntry{signin_no_form, "signin.no_form", "No sign-in form found on this page."},
    UiTextEntry{signin_page_changed, "signin.page_changed", "Not filled: the page changed. Try again."},
    UiTextEntry{signin_deleted, "signin.deleted", "Sign-in for {} deleted from your Wallet."},
    UiTextEntry{passkey_approve, "passkey.approve", "Approve the passkey for {} on your phone."},
    UiTextEntry{passkey_saved, "passkey.saved", "Passkey saved in your Wallet."},
    UiTextEntry{page_no_such_site, "page.no_such_site", "There is no site called {}."},
    UiTextEntry{blocked_https_only, "blocked.https_only", "Blocked: Orva opens secure (https) pages only."},
    UiTextEntry{blocked_http, "blocked.http", "Blocked an insecure (http) page. Orva opens https pages only."},
    UiTextEntry{blocked_local, "blocked.local",
                "A page tried to open something on this computer or your local network, so Orva stopped it. To "
                "open it yourself, type its address."},
    UiTextEntry{blocked_download, "blocked.download", "Downloads are off, so nothing is saved to this computer."},
    UiTextEntry{sensitive_reconnect, "sensitive.reconnect",
                "{} is a sensitive site: it opens only after your phone confirms, so reconnect first."},
    UiTextEntry{sensitive_confirm, "sensitive.confirm", "{} is a sensitive site. Confirm on your phone to open it."},
    UiTextEntry{sensitive_not_confirmed, "sensitive.not_confirmed", "Your phone did not confirm, so {} stays closed."},
    UiTextEntry{sensitive_confirmed, "sensitive.confirmed", "Confirmed on your phone: {} is open for 10 minutes."},
    UiTextEntry{relay_not_changed, "relay.not_changed", "Relay not changed: {}."},
    UiTextEntry{relay_on_saved, "relay.on_saved",
                "Relay on: sites see the relay's address, not yours. Saved in your Wallet."},
    UiTextEntry{relay_off_saved, "relay.off_saved", "Relay off: sites see your address. Saved in your Wallet."},
    UiTextEntry{relay_on_visit, "relay.on_visit", "Relay on for this visit: sites see the relay's address, not yours."},
    UiTextEntry{relay_off_visit, "relay.off_visit", "Relay off: sites see your address."},
    UiTextEntry{settings_wallet_closed, "settings.wallet_closed",
                "Open your Wallet to change this (or try again in a moment)."},
    UiTextEntry{sensitive_added, "sensitive.added",
                "{} is now sensitive: from the next page on, your phone must confirm before it opens."},
    UiTextEntry{sensitive_not_added, "sensitive.not_added", "{} was not marked sensitive: {}."},
    UiTextEntry{sensitive_visit_only, "sensitive.visit_only",
                "{} is sensitive for this visit only: your Wallet did not take the change."},
    UiTextEntry{sensitive_wallet_closed, "sensitive.wallet_closed", "Open your Wallet to mark sensitive sites."},
    UiTextEntry{peer_server, "peer.server", "your phone, through your server"},
    UiTextEntry{peer_looking, "peer.looking", "looking for your phone…"},
    UiTextEntry{peer_by_cable, "peer.by_cable", "your phone, by the USB cable"},
    UiTextEntry{peer_by_hotspot, "peer.by_hotspot", "your phone, by its hotspot"},
    UiTextEntry{peer_by_network, "peer.by_network", "your phone, by the local network"},
    UiTextEntry{profile_fresh, "profile.fresh", "fresh; {} leftover folder(s) from earlier runs deleted"},
    UiTextEntry{profile_clearing, "profile.clearing", "clearing the last session"},
    UiTextEntry{profile_cleared, "profile.cleared", "cleared; this session's folder is deleted when Orva closes"},
    UiTextEntry{profile_clear_failed, "profile.clear_failed", "clearing failed; restart Orva to be sure"},
    UiTextEntry{failure_crypto, "failure.crypto", "cryptographic failure"},
    UiTextEntry{failure_format, "failure.format", "malformed input"},
    UiTextEntry{failure_io, "failure.io", "I/O failure (network or storage)"},
    UiTextEntry{failure_rejected, "failure.rejected", "rejected: {}"},
    UiTextEntry{failure_file, "failure.file", "file error: {}"},
    UiTextEntry{failure_download_status, "failure.download_status", "download failed: http status: {}"},
    UiTextEntry{failure_download_http, "failure.download_http", "download failed: HTTP {}"},
    UiTextEntry{failure_download, "failure.download", "download failed: {}"},
    UiTextEntry{failure_no_build, "failure.no_build", "no build for {}"},
    UiTextEntry{problem_dns_not_started, "problem.dns_not_started",
                "encrypted DNS did not start ({}); pages will not open"},
    UiTextEntry{problem_media_not_started, "problem.media_not_started", "media playback did not start ({})"},
    UiTextEntry{problem_media_not_made, "problem.media_not_made", "the media endpoint could not be made: {}"},
    UiTextEntry{problem_media_not_listening, "problem.media_not_listening", "the media endpoint could not listen: {}"},
    UiTextEntry{problem_close_unconfirmed, "problem.close_unconfirmed",
                "the phone did not confirm the close in time; wiped anyway"},
    UiTextEntry{problem_browsing_data, "problem.browsing_data", "could not clear browsing data ({})"},
    UiTextEntry{problem_ui_cache, "problem.ui_cache", "could not clear the UI cache ({})"},
    UiTextEntry{problem_copy_not_refreshed, "problem.copy_not_refreshed",
                "the copy on this computer was not refreshed ({})"},
    UiTextEntry{problem_item_unreadable, "problem.item_unreadable", "{} item unreadable: {}"},
    UiTextEntry{problem_display_unreadable, "problem.display_unreadable", "display settings unreadable: {}"},
    UiTextEntry{problem_session_unreadable, "problem.session_unreadable", "session settings unreadable: {}"},
    UiTextEntry{problem_relay_unreadable, "problem.relay_unreadable", "relay settings unreadable: {}"},
    UiTextEntry{problem_anonymous_cookies, "problem.anonymous_cookies", "could not clear anonymous cookies ({})"},
    UiTextEntry{problem_egg_refused, "problem.egg_refused",
                "the phone refused an egg (unknown device, expired or damaged); it is kept until it expires"},
    UiTextEntry{problem_item_request, "problem.item_request", "item request failed (code {})"},
    UiTextEntry{problem_egg_unreadable, "problem.egg_unreadable", "an egg could not be read: {}"},
    UiTextEntry{problem_clutch_folder, "problem.clutch_folder",
                "the clutch folder could not be used ({}); eggs stay in memory"},
    UiTextEntry{problem_cookies_unread, "problem.cookies_unread", "could not read cookies ({})"},
    UiTextEntry{problem_cookies_unreadable, "problem.cookies_unreadable", "cookies item unreadable: {}"},
    UiTextEntry{problem_cookie_not_applied, "problem.cookie_not_applied", "cookie not applied: {}"},
    UiTextEntry{problem_egg_not_sealed, "problem.egg_not_sealed", "a change could not be sealed as an egg: {}"},
    UiTextEntry{problem_no_attempt, "problem.no_attempt", "could not start a connection attempt"},
    UiTextEntry{problem_phone_not_remembered, "problem.phone_not_remembered", "could not remember the phone: {}"},
    UiTextEntry{problem_data_not_cleared, "problem.data_not_cleared", "browsing data could not be cleared"},
    UiTextEntry{problem_sim, "problem.sim", "simulated phone: {}"},
    UiTextEntry{problem_sim_record, "problem.sim_record", "the phone's record of the visit could not be saved: {}"},
    UiTextEntry{problem_sim_rollback, "problem.sim_rollback", "the Wallet's rollback record could not be written: {}"},
    UiTextEntry{problem_sim_serve, "problem.sim_serve", "a computer's connection could not be served: {}"},
    UiTextEntry{problem_sim_count, "problem.sim_count", "the visit left open by the last run could not be counted: {}"},
    UiTextEntry{problem_unknown_command, "problem.unknown_command", "unknown UI command"},
    UiTextEntry{problem_unexpected_source, "problem.unexpected_source",
                "ignored a UI message from an unexpected source"},
    UiTextEntry{problem_capture, "problem.capture", "could not change screen-capture blocking ({})"},
    UiTextEntry{problem_banners, "problem.banners", "cookie-banner setting not applied ({})"},
    UiTextEntry{problem_no_filter, "problem.no_filter",
                "tracker blocking not installed (the page filter is missing beside the program)"},
    UiTextEntry{problem_no_params_script, "problem.no_params_script",
                "form tracking-parameter script not installed ({})"},
    UiTextEntry{problem_no_banner_script, "problem.no_banner_script", "cookie-banner handling not installed ({})"},
    UiTextEntry{problem_no_passkeys, "problem.no_passkeys", "passkeys not installed ({})"},
    UiTextEntry{dns_resolvers, "dns.resolvers", "Cloudflare and Quad9"},
    UiTextEntry{list_built_in, "list.built_in", "Built-in list"},
    UiTextEntry{list_updated, "list.updated", "Built-in list and signed update {} ({} domains)"},
    UiTextEntry{list_update_not_used, "list.update_not_used", "Built-in list only (an update was not used: {})"},
    UiTextEntry{cert_other_site, "cert.other_site", "its security certificate belongs to a different site"},
    UiTextEntry{cert_expired, "cert.expired", "its security certificate has expired"},
    UiTextEntry{cert_withdrawn, "cert.withdrawn", "its security certificate was withdrawn"},
    UiTextEntry{cert_not_trusted, "cert.not_trusted", "its security certificate is not trusted"},
    UiTextEntry{trackers_on, "trackers.on", "Tracker blocking is on."},
    UiTextEntry{trackers_off, "trackers.off", "Tracker blocking is off: sites can follow you more easily."},
    UiTextEntry{banners_on, "banners.on", "Cookie banners are answered with \"reject\" on the next page you open."},
    UiTextEntry{banners_off, "banners.off", "Cookie banners are left alone."},
    UiTextEntry{briefcase_wallet_closed, "briefcase.wallet_closed", "Open your Wallet from your phone first."},
    UiTextEntry{briefcase_too_large, "briefcase.too_large", "Files up to 16 MB can be added for now."},
    UiTextEntry{briefcase_bad_name, "briefcase.bad_name", "This file name cannot be used."},
    UiTextEntry{briefcase_unreadable, "briefcase.unreadable", "The file could not be read."},
    UiTextEntry{
        briefcase_not_cleaned, "briefcase.not_cleaned",
        "{} was not added: it looks like a photo but could not be read, so its hidden details could not be removed."},
    UiTextEntry{briefcase_not_added, "briefcase.not_added", "{} could not be added."},
    UiTextEntry{briefcase_added_unchanged, "briefcase.added_unchanged",
                "Added {}. Orva does not remove details from this kind of file."},
    UiTextEntry{briefcase_added_cleaned, "briefcase.added_cleaned", "Added {}. Hidden details removed."},
    UiTextEntry{briefcase_deleted_one, "briefcase.deleted_one", "1 file deleted."},
    UiTextEntry{briefcase_deleted_many, "briefcase.deleted_many", "{} files deleted."},
    UiTextEntry{briefcase_folders_not_saved, "briefcase.folders_not_saved", "The folders could not be saved."},
    UiTextEntry{briefcase_too_large_preview, "briefcase.too_large_preview", "This file is too large to preview."},
    UiTextEntry{briefcase_no_session, "briefcase.no_session", "Open your Wallet to read this file."},
    UiTextEntry{briefcase_reading, "briefcase.reading", "Reading from your phone..."},
    UiTextEntry{briefcase_read_failed, "briefcase.read_failed", "Your phone could not read this file."},
    UiTextEntry{fingerprint_on, "fingerprint.on", "Fingerprinting protection is on for pages you open from now on."},
    UiTextEntry{fingerprint_off, "fingerprint.off",
                "Fingerprinting protection is off: sites can recognize this computer more easily."},
    UiTextEntry{sensitive_waiting, "sensitive.waiting", "Confirm on your phone to open {}."},
    UiTextEntry{sim_could_not_start, "sim.could_not_start", "The simulated phone could not start."},
    UiTextEntry{sim_no_session, "sim.no_session", "The simulated phone has no session to end."},
    UiTextEntry{sim_no_link, "sim.no_link", "The simulated phone has no live link to drop."},
    UiTextEntry{sim_ended_saved, "sim.ended_saved",
                "Simulated phone: session ended, {} change(s) saved ({} hatched from eggs)."},
    UiTextEntry{sim_ended, "sim.ended", "Simulated phone: session ended ({})."},
    UiTextEntry{sim_code_refused, "sim.code_refused", "The simulated phone could not use the code: {}"},
    UiTextEntry{sim_disconnected_here, "sim.disconnected_here", "disconnected on this phone"},
    UiTextEntry{update_off, "update.off", "Updates are off: this copy is not installed (a developer build)."},
    UiTextEntry{update_no_feed, "update.no_feed", "Updates are off: this release names no update feed."},
    UiTextEntry{update_checking, "update.checking", "Checking for updates…"},
    UiTextEntry{update_checked_now, "update.checked_now", "checked just now"},
    UiTextEntry{update_list_current, "update.list_current", "tracker list up to date"},
    UiTextEntry{update_list_installed, "update.list_installed", "tracker list {} installed (used from the next start)"},
    UiTextEntry{update_list_none, "update.list_none", "this feed has no tracker list"},
    UiTextEntry{update_list_not_updated, "update.list_not_updated", "tracker list not updated: {}"},
    UiTextEntry{update_up_to_date, "update.up_to_date", "Up to date ({}); {}."},
    UiTextEntry{update_installed, "update.installed", "Version {} is installed and opens on the next start ({})."},
    UiTextEntry{update_installed_unpruned, "update.installed_unpruned",
                "Version {} is installed and opens on the next start ({}); older versions could not be removed: {}."},
    UiTextEntry{update_ready, "update.ready",
                "Orva {} is ready. It opens next time you start Orva, or now with Restart."},
    UiTextEntry{update_failed, "update.failed", "The update was refused or failed, and nothing was changed ({}): {}."},
    UiTextEntry{update_stopped, "update.stopped", "Updates are off."},
    UiTextEntry{update_back, "update.back",
                "Version {} opens on the next start; the version you left is skipped until a newer one comes."},
    UiTextEntry{update_back_noted, "update.back_noted",
                "Version {} opens on the next start, but a version file could not be written: {}."},
    UiTextEntry{update_back_failed, "update.back_failed", "Could not go back: {}."},
    UiTextEntry{cache_needs_wallet, "cache.needs_wallet", "Open your Wallet from your phone first."},
    UiTextEntry{cache_needs_remember, "cache.needs_remember",
                "Turn on “Remember my phone on this computer” first: the copy belongs to this computer."},
    UiTextEntry{cache_short_passphrase, "cache.short_passphrase",
                "Use at least 10 characters for the passphrase, or none."},
    UiTextEntry{cache_key_not_kept, "cache.key_not_kept",
                "Your phone could not keep the copy's key, so nothing was saved here."},
    UiTextEntry{cache_kept, "cache.kept", "An encrypted copy is kept on this computer. Privacy: Reduced."},
    UiTextEntry{cache_not_saved, "cache.not_saved", "The copy could not be saved: {}"},
    UiTextEntry{cache_wiped, "cache.wiped",
                "The copy on this computer is wiped. Privacy: back to Maximum or Standard."},
    UiTextEntry{cache_revoked, "cache.revoked", "Your phone revoked this computer's saved copy, so it is deleted."},
    UiTextEntry{cache_wrong_passphrase, "cache.wrong_passphrase", "That passphrase is not right."},
    UiTextEntry{cache_unusable, "cache.unusable", "The copy on this computer could not be used and was deleted ({})."},
    UiTextEntry{cache_keyring_failed, "cache.keyring_failed", "the system keyring could not protect the file"},
    UiTextEntry{cache_no_data_folder, "cache.no_data_folder", "no data folder is known"},
    UiTextEntry{cache_folder_failed, "cache.folder_failed", "could not create the Orva folder"},
    UiTextEntry{cache_write_failed, "cache.write_failed", "could not save the copy"},
    UiTextEntry{cache_no_key, "cache.no_key", "no key"},
    UiTextEntry{cache_no_identity, "cache.no_identity", "no identity"},
    UiTextEntry{portable_phone_first, "portable.phone_first",
                "Open your Wallet from your phone first to let it open the drive or to copy your Wallet."},
    UiTextEntry{portable_choose, "portable.choose", "Choose a passphrase, your phone, or both."},
    UiTextEntry{portable_making, "portable.making", "Making your Orva Portable…"},
    UiTextEntry{portable_no_key, "portable.no_key", "Your phone has no key for this drive."},
    UiTextEntry{portable_open_failed, "portable.open_failed", "Could not open the drive: {}"},
    UiTextEntry{portable_ready, "portable.ready", "Your Orva Portable is ready."},
    UiTextEntry{portable_ready_kept, "portable.ready_kept", "Your Orva Portable is ready. Your phone keeps its key."},
    UiTextEntry{portable_ready_unkept, "portable.ready_unkept",
                "Your Orva Portable is ready, but your phone could not keep its key: open it with its passphrase."},
    UiTextEntry{
        portable_removed, "portable.removed",
        "Your phone could not keep the drive's key and the drive has no passphrase, so nothing could open it: the Orva Portable was removed."},
    UiTextEntry{portable_make_failed, "portable.make_failed", "Could not make the Orva Portable: {}"},
    UiTextEntry{portable_close_waits, "portable.close_waits", "Orva closes once your Orva Portable is made."},
    UiTextEntry{portable_closing_phone, "portable.closing_phone",
                "Closing your phone's session, then opening your Orva Portable…"},
    UiTextEntry{share_wallet_closed, "share.wallet_closed", "Open your Wallet from your phone first."},
    UiTextEntry{share_too_big, "share.too_big", "Files up to 64 MB can be sent for now."},
    UiTextEntry{share_bad_name, "share.bad_name", "This file name cannot be used."},
    UiTextEntry{share_not_added, "share.not_added", "{} could not be added."},
    UiTextEntry{share_link_too_big, "share.link_too_big", "Files up to 8 MB can be shared by link for now."},
};

// Tells whether the row at each index carries the enumerator of that same number. `ui_text_entry`
// indexes without looking at the row's `text`, so one row out of place would silently show wrong
// sentences. With the first two rows swapped, index 0 would hold `visit_approved`, whose number is
// 1, and the answer would be false. It is `constexpr` so that the assertion below can run it while
// compiling, at no cost to the running program.
constexpr bool entries_in_order() {
    // The bound is the number of rows, not of enumerators, so a text missing its row at the very
    // end passes this loop; comparing the size with `count` catches that case.
    for (std::size_t i = 0; i < kEntries.size(); ++i)
        if (static_cast<std::size_t>(kEntries[i].text) != i) return false;
    return true;
}
// `count` is the enumerator after the last text, so its number is how many texts there are. This
// check and the next one need each other: the size alone would accept two swapped rows, and the
// order alone would accept a table that stops early. Together they give the numbers 0 to `count` -
// 1 exactly one row each.
static_assert(kEntries.size() == static_cast<std::size_t>(count), "every text has one entry");
// A row inserted in the middle without its enumerator shifts those after it by one, and the build
// stops here instead of showing a neighbour's sentence.
static_assert(entries_in_order(), "the entries follow the order of UiText");

}  // namespace

// A direct index, with no search and no bounds check. The argument must be one of the texts:
// `count` has no row, and neither has a larger number cast to `UiText`. The reference points into
// the constant table, so it stays valid for the whole run and callers need not copy the entry.
const UiTextEntry& ui_text_entry(UiText text) { return kEntries[static_cast<std::size_t>(text)]; }

// The rows come in enumerator order, so a position in the span is also the number of its `UiText`.
// The span owns nothing; it may be kept, since the table lives as long as the program.
std::span<const UiTextEntry> ui_text_entries() { return kEntries; }

// Makes a value that is itself a sentence, for instance a refusal inside "Could not connect: {}".
// The member `shown` is a container holding either nothing or this one sentence: a `ShownText`
// holds `ShownValue`s in turn, and two types cannot contain each other directly. The parameter
// hides the member of the same name, which is why `this->` is needed. `text` and `id` are not set
// here, and the methods below do not read them for output once `shown` is filled.
ShownValue::ShownValue(ShownText shown) { this->shown.push_back(std::move(shown)); }

// Makes a value for a text that has a catalogue id but no row in `kEntries`, such as a refusal of
// the core: the id "refusal.the_relay_is_busy" with the English "the relay is busy". The id is not
// checked here; `refusal_value` looks it up in the catalogue before it calls this. The English
// travels with the id, because without a row there is no other place to take it from.
ShownValue ShownValue::by_id(std::string id, std::string english) {
    ShownValue value(std::move(english));
    // The id is what separates this from a plain string. With an empty one, `page_json` would send
    // the bare English.
    value.id = std::move(id);
    return value;
}

// A nested sentence takes precedence and fills its own blanks first, so the caller gets finished
// text at any depth. `front` is reached only when `shown` is not empty. The id plays no part here:
// a value made by `by_id` gives just the English it was made with.
std::string ShownValue::english() const { return shown.empty() ? text : shown.front().english(); }

// Gives the page one of two JSON forms: a bare string for open-ended text that has no translation,
// such as an address or the system's own words, or an object with "id", "text" and "values" for
// text that has an id. Code reading the result has to accept both, also for the elements inside
// "values". `ordered_json` keeps the keys in the order they are written here.
nlohmann::ordered_json ShownValue::page_json() const {
    // Tested before the id, since a value made from a sentence has an empty `id` of its own and
    // would otherwise leave as an empty string, losing the sentence.
    if (!shown.empty()) return shown.front().page_json();
    // No id means nothing to look up, so the text becomes a JSON string: an idle time passed as
    // "15" is sent as "15", without an object around it.
    if (id.empty()) return text;
    // The same three keys as `ShownText::page_json` writes, so a text by id and a sentence of the
    // table can be read alike. A text by id has no blanks to fill, so its list is empty. The
    // explicit `array()` matters: empty braces in nlohmann's JSON do not make an array.
    return {{"id", id}, {"text", text}, {"values", nlohmann::ordered_json::array()}};
}

// Compares how the values are made up, not how they read. The plain string "the relay is busy" and
// the same English made by `by_id` differ, because only one of them has an id, although
// `english()` is equal for both. A plain string likewise differs from a sentence that happens to
// fill in to the same words. Comparing `shown` goes down into nested sentences and their values.
bool operator==(const ShownValue& a, const ShownValue& b) {
    return a.text == b.text && a.id == b.id && a.shown == b.shown;
}

// Copies the pattern once from left to right and puts the next value in place of each "{}". "Up to
// date ({}); {}." with "2.1" and "tracker list up to date" becomes "Up to date (2.1); tracker list
// up to date." If there are fewer values than blanks, the remaining "{}" stay in the text; surplus
// values are ignored. Neither case is reported, so callers have to match the pattern in the table.
std::string ShownText::english() const {
    // `text` is the `UiText` number here, unlike the string of the same name in `ShownValue`. The
    // view stays valid because the table is constant.
    std::string_view pattern = ui_text_entry(text).english;
    std::string out;
    // Index of the next unused value. It moves only when a blank is filled, so the n-th blank gets
    // the n-th value.
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // `compare` shortens its range at the end of the pattern, so looking at two characters
        // from the last one is allowed and simply does not match. The second condition keeps
        // `values[next]` within bounds; once the values run out, a "{" is copied like any other
        // character, and its "}" follows in the next round.
        if (pattern.compare(i, 2, "{}") == 0 && next < values.size()) {
            // The value goes into `out`, never back into the pattern, so a file name that itself
            // contains "{}" is kept as it is and takes no value meant for a later blank.
            out += values[next++].english();
            // Steps over the "}", and the loop's own step then passes on. In "no build for {}" the
            // blank starts at index 13, `i` becomes 14 here and 15 in the loop, which is the
            // pattern's size, so the copy ends.
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// Sends the sentence in two ways at once: finished in English as "text", and as its id with the
// separate values, from which it can be put together in another language. For a busy relay under
// `failure_rejected`, "text" is "rejected: the relay is busy", while the one element of "values"
// is an object with the refusal's own id, if the catalogue has it. Values keep the order of the
// blanks, as their position is all that ties them to the pattern.
nlohmann::ordered_json ShownText::page_json() const {
    // Started as an array on purpose: a default JSON value is null and would stay null for a
    // sentence without values, where the reader expects an empty list.
    auto shown_values = nlohmann::ordered_json::array();
    for (const auto& value : values) shown_values.push_back(value.page_json());
    // `english()` fills the pattern from `values` itself, so moving the JSON list into the result
    // does not affect "text".
    return {{"id", ui_text_entry(text).id}, {"text", english()}, {"values", std::move(shown_values)}};
}

// Gives the sentence as a string written by `script_json`, where `page_json` gives a JSON object
// to build into something larger. The outer "text" is left out, so whoever reads this must know
// the sentence by its id. The values still go through `page_json`, so a nested refusal brings its
// English along, and open-ended details remain plain strings.
std::string ShownText::json() const {
    // The same list as in `page_json`; a change to how values are sent has to be made in both
    // places, or the two outputs drift apart.
    auto shown_values = nlohmann::ordered_json::array();
    for (const auto& value : values) shown_values.push_back(value.page_json());
    return script_json({{"id", ui_text_entry(text).id}, {"values", std::move(shown_values)}});
}

}  // namespace orva::desktop
