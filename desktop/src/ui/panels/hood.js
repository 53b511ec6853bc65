// Privacy shield: what Orva refused on this visit.
"use strict";
panel("hood", { draw(S) {
  const card = (k, v) => el("div", { class: "card" }, el("div", { class: "k", text: k }), el("div", { class: "v", text: v }));
  const sw = (label, on, command) => {
    const box = el("input", Object.assign({ type: "checkbox" }, on ? { checked: "" } : {}));
    box.addEventListener("change", () => send(command, box.checked ? "1" : "0"));
    return el("label", { class: "switch" }, el("span", { text: label }), box);
  };
  return [el("h1", { text: t("Privacy") }),
    el("p", { class: "lead", text: S.hood.site ? t("Protections on {0}", S.hood.site) : t("Protections for every page you open") }),
    el("div", { class: "cards" }, card(t("Trackers refused"), S.hood.blocked), card(t("Pages stopped"), S.diag.blocked),
      card(t("Phishing pages refused"), S.hood.phishBlocked), card(t("Downloads refused"), S.diag.downloads),
      card(t("Encrypted DNS"), S.dns.on ? t("On") : t("Off"))),
    el("h2", { text: t("Switches") }),
    sw(t("Grow the page area in steps (letterbox)"), S.hood.letterbox, "letterbox")];
} });
