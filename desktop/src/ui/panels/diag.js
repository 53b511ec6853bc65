// Diagnostics: versions, counters and the last internal failures.
"use strict";
panel("diag", { draw(S) {
  const row = (k, v, cls) => el("tr", {}, el("td", { text: k }), el("td", Object.assign({ text: v == null ? "—" : String(v) }, cls ? { class: cls } : {})));
  const fine = /^(fresh|wiped)/.test(S.diag.profile);
  return [el("h1", { text: t("Diagnostics") }),
    el("table", {}, row(t("Orva"), S.diag.app), row(t("Core"), S.diag.core), row(t("Web engine"), S.diag.webview),
      row(t("Page profile"), S.diag.profile, fine ? "ok" : "bad"), row(t("Link"), S.link),
      row(t("Encrypted DNS"), S.dns.on ? S.dns.resolver : t("not running"), S.dns.on ? "ok" : "bad"),
      row(t("Tracker list"), S.hood.listNote), row(t("Screen-capture blocking"), S.diag.capture ? t("On") : t("Off")),
      row(t("Items received"), S.diag.items), row(t("Bytes received"), S.diag.bytes), row(t("Changes saved"), S.diag.saved),
      row(t("Pages blocked"), S.diag.blocked), row(t("Downloads blocked"), S.diag.downloads), row(t("Updates"), tr(S.update.note))),
    el("h2", { text: t("Recent internal failures") }),
    S.diag.errors.length ? el("ol", { class: "errors" }, S.diag.errors.map((e) => el("li", { text: e })))
      : el("p", { class: "empty", text: t("None.") })];
} });
