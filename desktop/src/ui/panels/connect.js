// Connecting to the phone: its address, the comparison code while the phone asks, the pairing.
"use strict";
let phoneAddress = "", phoneAddressFocused = false, relayServer = "";
function onOff(value) { return value ? "1" : "0"; }
panel("connect", { draw(S) {
  const busy = S.link === "connecting" || S.link === "approve";
  const live = S.link === "warm" || S.link === "synced" || S.link === "syncing";
  const address = el("input", { id: "phone-address", class: "field", type: "text", "aria-label": t("connect.address"), placeholder: "192.168.1.20:7777", autocomplete: "off" });
  address.value = phoneAddress;
  address.addEventListener("input", () => { phoneAddress = address.value; });
  address.addEventListener("focus", () => { phoneAddressFocused = true; });
  address.addEventListener("blur", () => { phoneAddressFocused = false; });
  address.addEventListener("keydown", (e) => { if (e.key === "Enter") send("connect", phoneAddress.trim()); });
  if (phoneAddressFocused) setTimeout(() => address.focus(), 0);
  const out = [el("h1", { text: t("connect.title") })];
  if (S.sas) {
    out.push(el("p", { class: "lead", text: t("connect.compare") }),
      el("p", { id: "sas", class: "sas", text: S.sas }));
    if (S.pair.recognized) out.push(el("p", { text: t("connect.recognized") }));
  } else if (S.link === "connecting") {
    out.push(el("p", { class: "lead", text: t("connect.connecting", shownText(S.peerText) || S.peer) }));
  }
  if (S.code) {
    out.push(el("div", { id: "connection-code", class: "code-box" },
      el("p", { class: "lead", text: t("connect.scan_code") }),
      el("img", { id: "code-qr", src: S.code.qr, alt: t("connect.scan_code"), width: "240", height: "240" }),
      el("p", { id: "code-text", class: "code-text", style: "word-break: break-all", text: S.code.text })));
  }
  if (S.pair.mismatch) out.push(el("p", { class: "lead", text: t("connect.mismatch") }));
  if (busy) {
    out.push(el("button", { class: "btn", text: t("connect.cancel"), on: () => send("cancel") }));
  } else if (!live) {
    out.push(el("h2", { text: t("connect.address") }), address,
      el("div", { class: "tabs" },
        el("button", { class: "btn primary", text: t("connect.connect"), on: () => send("connect", phoneAddress.trim()) }),
        S.lastPeer ? el("button", { class: "btn", text: t("connect.again", S.lastPeer), on: () => send("reconnect") }) : null,
        el("button", { class: "btn", text: t("connect.find"), on: () => send("find-phone") }),
        el("button", { id: "b-sim", class: "btn", text: t("connect.sim"), on: () => send("sim") })));
    const server = el("input", { id: "relay-server", class: "field", type: "text", "aria-label": t("connect.server"), placeholder: t("connect.server_example"), autocomplete: "off" });
    server.value = relayServer;
    server.addEventListener("input", () => { relayServer = server.value; });
    out.push(el("h2", { text: t("connect.server") }), server,
      el("div", { class: "tabs" }, el("button", { class: "btn", text: t("connect.show_code"), on: () => send("code", relayServer) })));
  }
  const check = (label, on, command) => {
    const box = el("input", { type: "checkbox" });
    box.checked = on;
    box.addEventListener("change", () => send(command, onOff(box.checked)));
    return el("label", { class: "check" }, box, " " + t(label));
  };
  out.push(el("h2", { text: t("connect.pairing") }),
    check("connect.remember", S.pair.remember, "remember"),
    check("connect.long_code", S.pair.long, "long-code"),
    check("connect.strict", S.crumbs.strict, "strict"));
  if (S.pair.pinned) {
    out.push(el("p", { text: t("connect.paired", S.pair.fp || "") }),
      el("button", { class: "btn", text: t("connect.forget"), on: () => send("forget-phone") }));
  }
  if (live) out.push(el("div", { class: "tabs" }, el("button", { class: "btn primary", text: t("connect.leave"), on: () => send("go") })));
  out.push(el("div", { class: "tabs" }, el("button", { id: "b-portable", class: "btn", text: t("connect.portable"), on: () => showPanel("portable") })));
  return out;
} });
$("link").addEventListener("click", () => openPanel === "connect" ? closePanel() : showPanel("connect"));
