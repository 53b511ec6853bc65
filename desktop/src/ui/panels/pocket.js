// Leaving Orva while a visit is open.
"use strict";
panel("pocket", { draw(S) {
  return [el("h1", { text: t("pocket.title") }),
    el("p", { class: "lead", text: t("pocket.lead") }),
    el("div", { class: "tabs" }, el("button", { id: "pocket-leave", class: "btn primary", text: t("pocket.leave"), on: () => send("go") }),
      el("button", { class: "btn", text: t("pocket.stay"), on: () => { send("stay"); closePanel(); } }))];
}, escape() { send("stay"); } });
