// Settings: the look, the language and text size, the session's limits, the sensitive sites and the
// relay hops.
// Each choice goes to the shell, which applies it at once and keeps it in the Wallet.
"use strict";
const LOOKS = [["orva", "settings.look_orva"], ["sand", "settings.look_sand"], ["ember", "settings.look_ember"],
  ["banded", "settings.look_banded"], ["contrast", "settings.look_contrast"]];
const ZOOMS = [100, 125, 150, 175, 200];
// A row of choices: one button each, the chosen one marked and announced as pressed.
function choices(name, items, chosen, pick) {
  return el("div", { class: "tabs", role: "group", "aria-label": name }, items.map(([value, label]) =>
    el("button", { class: "tab" + (value === chosen ? " on" : ""), id: "set-" + name + "-" + value, text: label,
      "aria-pressed": value === chosen ? "true" : "false", on: () => pick(value) })));
}
// The relay hops being typed, kept across redraws until they are sent; the tokens go with them.
let hopsTyped = { first: "", firstToken: "", second: "", secondToken: "" };
function hopField(key, label, secret) {
  const box = el("input", { id: "hop-" + key, class: "field", type: secret ? "password" : "text", autocomplete: "off",
    "aria-label": label, placeholder: secret ? "" : "https://relay.example" });
  box.value = hopsTyped[key];
  box.addEventListener("input", () => { hopsTyped[key] = box.value; });
  return el("label", { class: "hop" }, el("span", { class: "k", text: label }), box);
}
function relaySection(S) {
  const set = S.tier.set;
  const onBox = set ? el("input", Object.assign({ type: "checkbox", id: "relay-on" }, set.on ? { checked: "" } : {})) : null;
  if (onBox) onBox.addEventListener("change", () => send("relay-tier", onBox.checked ? "1" : "0"));
  const save = () => {
    const h = hopsTyped;
    send("relay-tier", [h.first.trim(), h.firstToken, h.second.trim(), h.secondToken, "1"].join("|"));
    hopsTyped = { first: "", firstToken: "", second: "", secondToken: "" };
    draw();
  };
  return [el("h2", { text: t("settings.relay") }),
    el("p", { class: "lead", text: t("settings.relay_lead") }),
    set ? el("label", { class: "switch" }, el("span", { text: t("settings.relay_use", set.first, set.second) }), onBox) : null,
    el("div", { class: "hops" }, hopField("first", t("settings.relay_first")), hopField("firstToken", t("settings.relay_token"), true),
      hopField("second", t("settings.relay_second")), hopField("secondToken", t("settings.relay_token"), true)),
    el("button", { id: "relay-save", class: "btn", text: t("settings.relay_save"), on: save })];
}
panel("settings", { reset() { hopsTyped = { first: "", firstToken: "", second: "", secondToken: "" }; }, draw(S) {
  const lang = S.display.lang || (spanish ? "es" : "en");
  const size = S.display.size;
  const wallet = S.link !== "anon" && S.link !== "connecting" && S.link !== "approve";
  const H = S.hood;
  const markable = H.site && !H.siteSensitive;
  return [el("h1", { text: t("settings.title") }),
    el("p", { class: "lead", text: wallet ? t("settings.lead_wallet") : t("settings.lead_visit") }),
    el("h2", { text: t("settings.look") }),
    choices("look", LOOKS.map(([v, id]) => [v, t(id)]), S.look, (v) => send("look", v)),
    el("h2", { text: t("settings.display") }),
    el("div", { class: "k", text: t("settings.language") }),
    choices("lang", [["en", "English"], ["es", "Español"]], lang, (v) => send("display", v + "|" + size)),
    el("div", { class: "k", text: t("settings.size") }),
    choices("size", ZOOMS.map((z) => [z, z + " %"]), size, (v) => send("display", lang + "|" + v)),
    el("h2", { text: t("settings.session") }),
    el("div", { class: "k", text: t("settings.idle") }),
    choices("idle", S.session.idleChoices.map((m) => [m, t("settings.minutes", m)]), S.session.idle,
      (v) => send("idle-minutes", String(v))),
    el("div", { class: "k", text: t("settings.eggs") }),
    choices("eggs", S.session.eggChoices.map((h) => [h, t("settings.hours", h)]), S.session.eggs,
      (v) => send("egg-hours", String(v))),
    el("h2", { text: t("settings.sensitive") }),
    el("p", { class: "lead", text: t("settings.sensitive_lead") }),
    markable ? el("button", { id: "sensitive-add", class: "btn primary", text: t("settings.sensitive_add", H.site),
      on: () => send("sensitive-add") }) : null,
    H.sensitive.length ? el("div", { class: "grid", id: "sensitive-list" }, H.sensitive.map((site) =>
      el("div", { class: "site" }, el("span", { class: "name", text: site }),
        el("button", { class: "btn", text: t("settings.sensitive_remove"), "aria-label": t("settings.sensitive_remove_site", site),
          on: () => send("sensitive-remove", site) }))))
      : el("p", { class: "empty", text: t("settings.sensitive_none") }),
    relaySection(S)];
} });
