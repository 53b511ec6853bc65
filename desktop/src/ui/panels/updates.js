// Updates: the version running and whether this copy is installed, what the last check said, the
// version that opens next (now, with Restart), and the version kept to go back to.
"use strict";
panel("updates", { draw(S) {
  const u = S.update;
  const row = (k, v) => el("tr", {}, el("td", { text: k }), el("td", { text: v }));
  const note = shownText(u.note);
  const ready = u.ready == null ? null : [el("p", { id: "update-ready", text: t("updates.ready", u.ready) }),
    el("button", { id: "update-restart", class: "btn primary", text: t("updates.restart"), on: () => send("update-restart") })];
  const previous = u.previous == null ? null : [el("p", { text: t("updates.previous", u.previous) }),
    el("button", { id: "update-back", class: "btn", text: t("updates.back", u.previous), on: () => send("update-back") })];
  return [el("h1", { text: t("updates.title") }),
    el("p", { class: "lead", text: t("updates.lead") }),
    el("table", {}, row(t("updates.version"), u.version),
      row(t("updates.installed"), u.installed ? t("updates.installed_yes") : t("updates.installed_no"))),
    note == null ? null : el("p", { id: "update-note", class: "card", role: "status", text: note }),
    ready,
    el("div", { class: "tabs" }, el("button", { id: "update-check", class: "btn", text: t("updates.check"), on: () => send("update-check") })),
    previous];
} });
