// Leaving Orva while a visit is open.
"use strict";
panel("pocket", { draw(S) {
  return [el("h1", { text: t("Leave Orva?") }),
    el("p", { class: "lead", text: t("Your Wallet is still open. Orva closes once your phone has everything.") }),
    el("div", { class: "tabs" }, el("button", { id: "pocket-leave", class: "btn primary", text: t("Leave and close"), on: () => send("go") }),
      el("button", { class: "btn", text: t("Stay"), on: () => { send("stay"); closePanel(); } }))];
} });
