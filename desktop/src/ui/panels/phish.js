// A phishing page that was refused.
"use strict";
panel("phish", { draw(S) {
  return [el("h1", { text: t("Orva stopped a phishing page") }),
    el("p", { class: "lead", text: S.guard.phish ? t("{0} is on the list of phishing sites.", S.guard.phish) : "" }),
    el("button", { class: "btn primary", text: t("Back to safety"), on: () => { send("phish-ok"); showPanel("home"); } })];
} });
