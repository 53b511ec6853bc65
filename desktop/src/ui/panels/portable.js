// The Orva Portable: making one on a removable drive, and opening one with its passphrase or with
// the phone. The passphrases typed stay only in their fields and are sent once.
"use strict";
let portableDrive = "", portableWithPhone = false, portableCopy = true;
panel("portable", {
  draw(S) {
    const P = S.portable || { drives: [], busy: false, making: false, open: "", canCopy: false };
    const out = [el("h1", { text: t("portable.title") }), el("p", { class: "lead", text: t("portable.lead") })];
    if (P.busy) {
      out.push(el("p", { id: "portable-progress", class: "lead", role: "status",
        text: t(P.making ? "portable.making_now" : "portable.opening_now") }));
      return out;
    }
    if (P.open) out.push(el("p", { text: t("portable.in_use", P.open) }));
    if (!P.drives.length) {
      out.push(el("p", { class: "empty", text: t("portable.no_drives") }));
      return out;
    }
    if (!P.drives.some((d) => d.root === portableDrive)) portableDrive = P.drives[0].root;
    const drive = P.drives.find((d) => d.root === portableDrive);
    const select = el("select", { id: "portable-drive", "aria-label": t("portable.drive") },
      P.drives.map((d) => {
        const option = el("option", { value: d.root, text: d.orva ? d.root + " — " + t("portable.has_portable") : d.root });
        if (d.root === portableDrive) option.setAttribute("selected", "");
        return option;
      }));
    select.addEventListener("change", () => { portableDrive = select.value; draw(); });
    out.push(el("h2", { text: t("portable.drive") }), select);
    const passphrase = el("input", { id: "portable-passphrase", class: "field", type: "password", autocomplete: "off",
      "aria-label": t("portable.passphrase"), placeholder: t("portable.passphrase") });
    const take = () => { const text = passphrase.value; passphrase.value = ""; return text; };
    if (drive.orva) {
      out.push(el("h2", { text: t("portable.open_title") }));
      if (drive.pass) {
        out.push(passphrase, el("div", { class: "tabs" }, el("button", { id: "portable-open", class: "btn primary",
          text: t("portable.open"), on: () => send("portable-open", drive.root + "\n" + take()) })));
      }
      if (drive.phone && drive.mine) {
        out.push(el("div", { class: "tabs" }, el("button", { id: "portable-open-phone", class: "btn",
          text: t("portable.open_phone"), on: () => send("portable-open-phone", drive.root) })));
      }
      return out;
    }
    const check = (label, on, set) => {
      const box = el("input", { type: "checkbox" });
      box.checked = on;
      box.addEventListener("change", () => set(box.checked));
      return el("label", { class: "check" }, box, " " + t(label));
    };
    // The phone's key and the Wallet's items come only from a Wallet open from the phone.
    out.push(el("h2", { text: t("portable.make") }), passphrase,
      P.canCopy ? check("portable.with_phone", portableWithPhone, (on) => { portableWithPhone = on; }) : null,
      P.canCopy ? check("portable.copy", portableCopy, (on) => { portableCopy = on; }) : null,
      el("div", { class: "tabs" }, el("button", { id: "portable-make", class: "btn primary", text: t("portable.make"),
        on: () => send("portable-make", [drive.root, take(), P.canCopy && portableWithPhone ? "1" : "0", P.canCopy && portableCopy ? "1" : "0"].join("\n")) })));
    return out;
  },
  reset() { portableDrive = ""; portableWithPhone = false; portableCopy = true; },
});
