// A permission a site asked for and was refused, and the grants that are live.
"use strict";
// A permission's name in the page's language by its kind; the shell's English for any other.
const PERMISSION_NAMES = { 1: "perm.microphone", 2: "perm.camera", 3: "perm.location", 6: "perm.clipboard" };
function permissionName(kind, english) { return PERMISSION_NAMES[kind] ? t(PERMISSION_NAMES[kind]) : String(english); }
panel("permission", { draw(S) {
  const G = S.guard;
  const asked = G.asked ? [el("p", { class: "lead", text: t("perm.asked", G.asked.s, permissionName(G.asked.k, G.asked.n)) }),
    el("div", { class: "tabs" },
      el("button", { class: "btn primary", text: t("perm.allow"), on: () => { send("perm-allow"); closePanel(); } }),
      el("button", { class: "btn", text: t("perm.deny"), on: () => { send("perm-deny"); closePanel(); } }))]
    : [el("p", { class: "lead", text: t("perm.none_asked") })];
  return [el("h1", { text: t("perm.title") }), ...asked,
    el("h2", { text: t("perm.grants") }),
    G.grants.length ? el("table", {}, G.grants.map((g) => el("tr", {}, el("td", { text: g.s }), el("td", { text: permissionName(g.k, g.n) }),
      el("td", { text: t("perm.minutes", g.m) }),
      el("td", {}, el("button", { class: "btn", text: t("perm.remove"), on: () => send("perm-remove", g.s + "|" + g.k) })))))
      : el("p", { class: "empty", text: t("common.none") })];
} });
