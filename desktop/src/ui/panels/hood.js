// Privacy shield: what Orva refused on this visit.
"use strict";
panel("hood", { draw(S) {
  const card = (k, v) => el("div", { class: "card" }, el("div", { class: "k", text: k }), el("div", { class: "v", text: v }));
  const sw = (label, on, command) => {
    const box = el("input", Object.assign({ type: "checkbox" }, on ? { checked: "" } : {}));
    box.addEventListener("change", () => send(command, box.checked ? "1" : "0"));
    return el("label", { class: "switch" }, el("span", { text: label }), box);
  };
  return [el("h1", { text: t("hood.title") }),
    el("p", { class: "lead", text: S.hood.site ? t("hood.lead_site", S.hood.site) : t("hood.lead_all") }),
    el("div", { class: "cards" }, card(t("hood.trackers"), S.hood.blocked), card(t("hood.checked"), S.hood.checked),
      card(t("hood.pages"), S.diag.blocked),
      card(t("hood.phishing"), S.hood.phishBlocked), card(t("hood.downloads"), S.diag.downloads),
      card(t("common.encrypted_dns"), S.dns.on ? t("common.on") : t("common.off"))),
    el("h2", { text: t("hood.switches") }),
    sw(t("hood.block_trackers"), S.hood.trackers, "trackers"),
    sw(t("hood.answer_banners"), S.hood.banners, "banners"),
    sw(t("hood.fingerprint"), S.hood.fp, "fingerprint"),
    sw(t("hood.letterbox"), S.hood.letterbox, "letterbox"),
    localCopyPart(S)];
} });
