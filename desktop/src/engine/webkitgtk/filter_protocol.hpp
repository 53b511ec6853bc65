// What the page view's web-process extension and the UI process say to each other: the internal
// scheme of refused requests, the names of the messages and the keys of the settings dictionary
// (the extension's initialization data has the same form as a settings message).
#pragma once

namespace orva::desktop::filter_protocol {

/// A refused request is sent here instead; the UI process answers 403 "Blocked by Orva Rivu".
inline constexpr char kRefusedScheme[] = "orva-refused";
inline constexpr char kRefusedReason[] = "Blocked by Orva Rivu";

/// UI process to every extension: a dictionary (a{sv}) with any of the keys below.
inline constexpr char kSettingsMessage[] = "orva-settings";
/// Extension to UI process: (uuu) requests refused as trackers, requests seen, addresses cleaned
/// since its last count.
inline constexpr char kCountsMessage[] = "orva-counts";
/// Extension to UI process: (s) the main-frame address held back for a sensitive site.
inline constexpr char kSensitiveMessage[] = "orva-sensitive";

inline constexpr char kTrackersOn[] = "trackers-on";           // b
inline constexpr char kTrackerDomains[] = "tracker-domains";   // as
inline constexpr char kTypedLocalHost[] = "typed-local";       // s, empty for none
inline constexpr char kEndLocalRights[] = "end-local-rights";  // b, true: every page loses its rights
inline constexpr char kSensitive[] = "sensitive";              // a(sx): site, confirmed until (µs)
inline constexpr char kFingerprintScript[] = "fp-script";      // s, empty while the switch is off
inline constexpr char kFingerprintSecret[] = "fp-secret";      // ay, 32 bytes
/// s: the token the filter puts on the plain http requests it lets reach a local host.
inline constexpr char kLocalGrant[] = "local-grant";

}  // namespace orva::desktop::filter_protocol
