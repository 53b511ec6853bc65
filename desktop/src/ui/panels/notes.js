// Notes: the Wallet's notes, shown while this panel is open and never changed here. The phone sends
// them when the panel opens; the shell forgets them and screen capture is allowed again when it
// closes.
"use strict";
panel("notes", {
  enter() { send("capture", "1"); send("notes-show", "1"); },
  leave() { send("notes-show", "0"); send("capture", "0"); },
  draw(S) {
    const wallet = S.link !== "anon" && S.link !== "connecting" && S.link !== "approve";
    const list = S.notes.list;
    return [el("h1", { text: t("notes.title") }),
      el("p", { class: "lead", text: wallet ? t("notes.lead") : t("notes.wallet_closed") }),
      list.length ? el("div", { class: "cards", id: "notes-list" }, list.map((n) =>
        el("article", { class: "card note", tabindex: "0" }, el("h2", { text: n.t }), el("p", { text: n.b }))))
        : wallet ? el("p", { class: "empty", text: t("notes.none") }) : null];
  },
});
