/*
 * Routes each message of the UI page to the function that carries it out. A message passes three
 * stages: its text is split into source and command, the source is compared with the one fixed by
 * the first "ready", and the command is looked up in a constant table. The function found changes
 * the shared state, and the state is then pushed to the page, so the functions need not push it
 * themselves for their result to show. Messages refused for their source end before the lookup and
 * push nothing.
 */
#include "commands/dispatch.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>

#include "commands/cache_commands.hpp"
#include "commands/briefcase_commands.hpp"
#include "commands/connect_commands.hpp"
#include "commands/guard_commands.hpp"
#include "commands/page_commands.hpp"
#include "commands/portable_commands.hpp"
#include "commands/privacy_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/share_commands.hpp"
#include "commands/sim_commands.hpp"
#include "commands/update_commands.hpp"
#include "commands/wallet_commands.hpp"
#include "app/state_push.hpp"

namespace orva::desktop {

namespace {

using Row = void (*)(AppState&, const std::string&, LoopControl&);

// The table is built on the first call and kept until the program ends, so the returned reference
// stays valid. Its keys are views of string literals, which live just as long; a key built at run
// time would leave a dangling view. Every row has the same signature, so a new command needs only
// a function of that shape and a line here. If a name were listed twice, the first row would win
// without a warning.
const std::unordered_map<std::string_view, Row>& command_table() {
    static const std::unordered_map<std::string_view, Row> table = {
        // Bookmarks, history, sign-ins and the UI's own items.
        {"bookmark", command_bookmark},
        {"bookmark-delete", command_bookmark_delete},
        {"history", command_history},
        {"history-clear", command_history_clear},
        {"item-set", command_item_set},
        {"login-read", command_login_read},
        {"login-save", command_login_save},
        {"login-fill", command_login_fill},
        {"login-delete", command_login_delete},
        {"login-cancel", command_login_cancel},
        {"open-bookmark", command_open_bookmark},
        {"open-recent", command_open_recent},
        {"ready", command_ready},
        {"go", command_go},
        {"nav", command_nav},
        {"blank", command_blank},
        {"fwd", command_fwd},
        {"back", command_back},
        {"reload", command_reload},
        {"overlay", command_overlay},
        {"capture", command_capture},
        {"stay", command_stay},
        {"letterbox", command_letterbox},
        {"trackers", command_trackers},
        {"banners", command_banners},
        {"fingerprint", command_fingerprint},
        {"relay-tier", command_relay_tier},
        // Settings, notes and sensitive sites.
        {"look", command_look},
        {"display", command_display},
        {"idle-minutes", command_idle_minutes},
        {"egg-hours", command_egg_hours},
        {"notes-show", command_notes_show},
        {"sensitive-add", command_sensitive_add},
        {"sensitive-remove", command_sensitive_remove},
        {"perm-allow", command_perm_allow},
        {"perm-deny", command_perm_deny},
        {"perm-remove", command_perm_remove},
        {"cert-ok", command_cert_ok},
        {"phish-ok", command_phish_ok},
        {"notice-ok", command_notice_ok},
        {"messages", command_messages},
        {"zoom", command_zoom},
        {"connect", command_connect},
        {"reconnect", command_reconnect},
        {"find-phone", command_find_phone},
        {"code", command_code},
        {"relay-url", command_relay_url},
        {"cancel", command_cancel},
        {"remember", command_remember},
        {"strict", command_strict},
        {"long-code", command_long_code},
        {"forget-phone", command_forget_phone},
        // The local copy on this computer.
        {"cache-enable", command_cache_enable},
        {"cache-pass", command_cache_pass},
        {"cache-wipe", command_cache_wipe},
        {"sim", command_sim},
        {"sim-approve", command_sim_approve},
        {"sim-revoke", command_sim_revoke},
        {"sim-end", command_sim_end},
        {"sim-drop", command_sim_drop},
        {"sim-stepup", command_sim_stepup},
        {"sim-passkey", command_sim_passkey},
        {"sim-home", command_sim_home},
        {"sim-join", command_sim_join},
        {"sim-leave-network", command_sim_leave_network},
        // The Briefcase.
        {"brief-add", command_brief_add},
        {"brief-add-data", command_brief_add_data},
        {"brief-add-end", command_brief_add_end},
        {"brief-add-cancel", command_brief_add_cancel},
        {"brief-delete", command_brief_delete},
        {"brief-folders", command_brief_folders},
        {"brief-open", command_brief_open},
        {"brief-full", command_brief_full},
        // The Portable drive.
        {"portable-make", command_portable_make},
        {"portable-open", command_portable_open},
        {"portable-open-phone", command_portable_open_phone},
        // The updater.
        {"update-check", command_update_check},
        {"update-back", command_update_back},
        {"update-restart", command_update_restart},
        // The sharing panel.
        {"share-start", command_share_start},
        {"share-receive-open", command_share_receive_open},
        {"share-receive", command_share_receive},
        {"share-confirm", command_share_confirm},
        {"share-pkg-start", command_share_pkg_start},
        {"share-pkg-data", command_share_pkg_data},
        {"share-pkg-end", command_share_pkg_end},
        {"share-open", command_share_open},
        {"share-close", command_share_close},
    };
    return table;
}

}  // namespace

void dispatch_ui_message(AppState& state, const std::string& text, const std::string& argument, LoopControl& control) {
    // The first NUL separates the two parts: "a\0go" gives the source "a" and the command "go".
    // Text without a NUL is taken whole as the command, with an empty source, and still has to
    // pass the source rule below. The argument travels separately and is never split here.
    auto nul = text.find('\0');
    std::string source = nul == std::string::npos ? std::string() : text.substr(0, nul);
    std::string command = nul == std::string::npos ? text : text.substr(nul + 1);

    if (!state.views.ui_source) {
        // A refused message leaves the source unset, so an early "go" does not block a later
        // "ready" from fixing it.
        if (command != "ready") {
            note_error(state, ShownText(UiText::problem_unexpected_source));
            return;
        }
        // Fixed before the lookup, and control then falls through, so the first "ready" also runs
        // its own row. A later "ready" from the same source runs that row again without changing
        // the source.
        state.views.ui_source = source;
    } else if (*state.views.ui_source != source) {
        note_error(state, ShownText(UiText::problem_unexpected_source));
        return;
    }

    auto& table = command_table();
    // The match is exact and case-sensitive: "Go" does not find "go". The lookup views the bytes
    // of the local command string, which outlives it.
    auto row = table.find(command);
    if (row == table.end()) {
        // An unlisted name with this prefix is dropped quietly, with no error and no push. The
        // prefix is six characters long, so "share-" alone is covered too, while "share" without
        // the hyphen is reported as unknown.
        if (command.size() >= 6 && command.starts_with("share-")) return;  // the sharing family
        note_error(state, ShownText(UiText::problem_unknown_command));
        // This path returns before the push at the end, so it needs its own for the page to
        // receive the state after the error was noted.
        push_state(state);
        return;
    }
    // The row gets only the argument, not the source or the command name. It returns nothing, so a
    // command that refused and left early is followed by the same push as one that succeeded;
    // whatever it has to report must already be in the state or in a toast.
    row->second(state, argument, control);
    push_state(state);
}

}  // namespace orva::desktop
