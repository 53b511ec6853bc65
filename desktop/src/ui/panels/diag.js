// Diagnostics: versions, counters and the last internal failures.
"use strict";
// A failure line as a sentence: the core writes them in lower case without a full stop.
function sentence(line) {
  const text = String(line);
  return text ? text.charAt(0).toUpperCase() + text.slice(1) + (/[.!?]$/.test(text) ? "" : ".") : text;
}
// A failure line in the page's language where it is one of the shell's texts ({"id","text","values"});
// a line in the system's own words comes as it is.
function failureLine(english, shown) {
  return shown && typeof shown === "object" ? shellText(english, shown) : String(english);
}
panel("diag", { draw(S) {
  const row = (k, v, cls) => el("tr", {}, el("td", { text: k }), el("td", Object.assign({ text: v == null ? "—" : String(v) }, cls ? { class: cls } : {})));
  const fine = /^profile\.(fresh|cleared)$/.test(S.diag.profile.id);
  const v = S.visit || {};
  return [el("h1", { text: t("diag.title") }),
    el("table", {}, row(t("diag.app"), S.diag.app), row(t("diag.core"), S.diag.core), row(t("diag.webview"), S.diag.webview),
      row(t("diag.profile"), shownText(S.diag.profile), fine ? "ok" : "bad"),
      row(t("diag.link"), LINK_TEXT[S.link] ? t(LINK_TEXT[S.link]) : S.link),
      row(t("diag.guest"), v.guestLeft == null ? t("diag.not_guest") : t("badge.guest", Math.max(1, Math.ceil(v.guestLeft / 60)))),
      row(t("diag.waiting"), v.waiting || 0), row(t("diag.sealed"), v.sealed || 0), row(t("diag.eggs"), v.eggs || 0),
      row(t("common.encrypted_dns"), S.dns.on ? shownText(S.dns.resolverText) || S.dns.resolver : t("diag.dns_off"), S.dns.on ? "ok" : "bad"),
      row(t("diag.dns_lookups"), t("diag.dns_counts", S.diag.dnsLookups || 0, S.diag.dnsFailures || 0),
        S.diag.dnsFailures ? "bad" : null),
      row(t("diag.tracker_list"), shownText(S.hood.listText) || S.hood.listNote), row(t("diag.capture"), S.diag.capture ? t("common.on") : t("common.off")),
      row(t("diag.read_speed"), S.briefcase.readSpeed == null ? null : t("diag.read_speed_value", oneDecimal(S.briefcase.readSpeed / 1048576))),
      row(t("diag.items"), S.diag.items), row(t("diag.bytes"), S.diag.bytes), row(t("diag.saved"), S.diag.saved),
      row(t("diag.pages_blocked"), S.diag.blocked), row(t("diag.downloads_blocked"), S.diag.downloads),
      el("tr", {}, el("td", { text: t("diag.updates") }), el("td", {}, el("span", { text: shownText(S.update.note) || "—" }), " ",
        el("button", { id: "diag-updates", class: "btn", text: t("diag.see_updates"), on: () => showPanel("updates") })))),
    el("h2", { text: t("diag.failures") }),
    el("p", { class: "lead", text: t("diag.failures_lead") }),
    S.diag.errors.length ? el("ol", { class: "errors" }, S.diag.errors.map((e, i) => el("li", { text: sentence(failureLine(e, S.diag.errorTexts[i])) })))
      : el("p", { class: "empty", text: t("common.none") })];
} });
