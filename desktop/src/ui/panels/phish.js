// A phishing page that was refused.
"use strict";
panel("phish", { draw(S) {
  return [el("h1", { text: t("phish.title") }),
    el("p", { class: "lead", text: S.guard.phish ? t("phish.lead", S.guard.phish) : "" }),
    el("button", { class: "btn primary", text: t("phish.back"), on: () => { send("phish-ok"); showPanel("home"); } })];
} });
