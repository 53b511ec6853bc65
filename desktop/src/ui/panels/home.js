// Home: suggested sites by category.
"use strict";
let homeShown = null;
// A category's name comes with the home sites in English; its Spanish is "home.category.<id>".
function categoryName(c) {
  const id = "home.category." + c.id;
  return spanish && Object.hasOwn(ES, id) ? ES[id] : c.name;
}
panel("home", { draw(S) {
  const categories = (SITES.categories || []);
  if (!homeShown) homeShown = new Set(SITES.defaultVisible || []);
  const tabs = el("div", { class: "tabs" }, categories.map((c) =>
    el("button", { class: "tab" + (homeShown.has(c.id) ? " on" : ""), text: categoryName(c),
      on: () => { homeShown.has(c.id) ? homeShown.delete(c.id) : homeShown.add(c.id); draw(); } })));
  const groups = categories.filter((c) => homeShown.has(c.id)).map((c) => [
    el("h2", { text: categoryName(c) }),
    el("div", { class: "grid" }, c.sites.map((s) =>
      el("button", { class: "site", title: s.u, on: () => go(s.u) },
        el("span", { class: "badge", text: s.n.slice(0, 1).toUpperCase() }), el("span", { class: "name", text: s.n }))))]);
  return [el("div", { class: "head" }, el("div", {}, el("h1", { text: t("home.title") }),
      el("p", { class: "lead", text: t("home.lead") })),
    el("div", { class: "tabs" }, el("button", { id: "b-settings", class: "btn", text: t("home.settings"), on: () => showPanel("settings") }),
      el("button", { id: "b-notes", class: "btn", text: t("home.notes"), on: () => showPanel("notes") }),
      el("button", { id: "b-updates", class: "btn", text: t("home.updates"), on: () => showPanel("updates") }))),
    walletLists(S), tabs, groups.flat()];
}, reset() { homeShown = null; } });

// The Wallet's bookmarks and recent pages, shown on the home panel while a Wallet is open.
function walletLists(S) {
  const open = S.link !== "anon" && S.link !== "connecting" && S.link !== "approve";
  if (!open) return null;
  const row = (item, index, openCommand, deleteCommand) => el("div", { class: "site" },
    el("button", { class: "name open", title: item.u, text: item.t || item.u, on: () => { closePanel(); send(openCommand, String(index)); } }),
    deleteCommand ? el("button", { class: "btn", text: t("common.delete"), on: () => send(deleteCommand, String(index)) }) : null);
  const history = el("input", Object.assign({ type: "checkbox" }, S.history.on ? { checked: "" } : {}));
  history.addEventListener("change", () => send("history", history.checked ? "1" : "0"));
  return [el("h2", { text: t("home.bookmarks") }),
    S.bookmarks.length ? el("div", { class: "grid" }, S.bookmarks.map((b, i) => row(b, i, "open-bookmark", "bookmark-delete")))
      : el("p", { class: "empty", text: t("home.no_bookmarks") }),
    el("h2", { text: t("home.recent") }),
    el("label", { class: "switch" }, el("span", { text: t("home.keep_history") }), history),
    S.history.recent.length ? el("div", { class: "grid" }, S.history.recent.map((v, i) => row(v, i, "open-recent", null))) : null,
    S.history.on && S.history.count ? el("button", { class: "btn", text: t("home.clear_history"), on: () => send("history-clear") }) : null];
}

