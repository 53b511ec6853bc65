// Connecting to the phone: its address, the comparison code while the phone asks, the pairing.
"use strict";
let phoneAddress = "", phoneAddressFocused = false;
function onOff(value) { return value ? "1" : "0"; }
panel("connect", { draw(S) {
  const busy = S.link === "connecting" || S.link === "approve";
  const live = S.link === "warm" || S.link === "synced" || S.link === "syncing";
  const address = el("input", { id: "phone-address", type: "text", placeholder: "192.168.1.20:7777", autocomplete: "off" });
  address.value = phoneAddress;
  address.addEventListener("input", () => { phoneAddress = address.value; });
  address.addEventListener("focus", () => { phoneAddressFocused = true; });
  address.addEventListener("blur", () => { phoneAddressFocused = false; });
  address.addEventListener("keydown", (e) => { if (e.key === "Enter") send("connect", phoneAddress.trim()); });
  if (phoneAddressFocused) setTimeout(() => address.focus(), 0);
  const out = [el("h1", { text: t("Open your Wallet") })];
  if (S.sas) {
    out.push(el("p", { class: "lead", text: t("Check that your phone shows the same code, then approve there.") }),
      el("p", { id: "sas", class: "sas", text: S.sas }));
    if (S.pair.recognized) out.push(el("p", { text: t("This is the phone you paired with.") }));
  } else if (S.link === "connecting") {
    out.push(el("p", { class: "lead", text: t("Connecting to {0}…", S.peer) }));
  }
  if (S.pair.mismatch) out.push(el("p", { class: "lead", text: t("This is not the phone you paired with.") }));
  if (busy) {
    out.push(el("button", { class: "btn", text: t("Cancel"), on: () => send("cancel") }));
  } else if (!live) {
    out.push(el("h2", { text: t("Your phone's address") }), address,
      el("div", { class: "tabs" },
        el("button", { class: "btn primary", text: t("Connect"), on: () => send("connect", phoneAddress.trim()) }),
        S.lastPeer ? el("button", { class: "btn", text: t("Again at {0}", S.lastPeer), on: () => send("reconnect") }) : null,
        el("button", { id: "b-sim", class: "btn", text: t("Try the simulated phone"), on: () => send("sim") })));
  }
  const check = (label, on, command) => {
    const box = el("input", { type: "checkbox" });
    box.checked = on;
    box.addEventListener("change", () => send(command, onOff(box.checked)));
    return el("label", { class: "check" }, box, " " + t(label));
  };
  out.push(el("h2", { text: t("Pairing") }),
    check("Remember my phone on this computer", S.pair.remember, "remember"),
    check("Use the long comparison code (10 digits)", S.pair.long, "long-code"),
    check("Strict mode: no eggs on this computer", S.crumbs.strict, "strict"));
  if (S.pair.pinned) {
    out.push(el("p", { text: t("Paired phone: {0}", S.pair.fp || "") }),
      el("button", { class: "btn", text: t("Forget this phone"), on: () => send("forget-phone") }));
  }
  if (live) out.push(el("div", { class: "tabs" }, el("button", { class: "btn primary", text: t("Leave"), on: () => send("go") })));
  return out;
} });
$("link").addEventListener("click", () => openPanel === "connect" ? closePanel() : showPanel("connect"));
