// The Briefcase: the files kept in the Wallet, added from this computer (sent in pieces with a
// small picture for photos), sorted into folders, previewed and deleted. Audio and video play
// from the shell's media address; nothing is saved on this computer.
"use strict";
// The largest file the shell takes (one Wallet write); a larger one is announced, refused by the
// shell with its reason, and not sent.
const BRIEF_PIECE = 1048576, BRIEF_THUMB_SIDE = 320, BRIEF_LARGEST = 16777216;
let briefPreview = null, briefPreviewShown = null, briefFolder = null, briefAdding = false;

// The folder layout as the Wallet keeps it: {"folders":{"name":["file", ...]}}.
function briefFolders(S) {
  try {
    const parsed = JSON.parse(S.briefcase.folders || "{}");
    return parsed && typeof parsed.folders === "object" && parsed.folders ? parsed.folders : {};
  } catch (e) { return {}; }
}
function saveBriefFolders(folders) { send("brief-folders", JSON.stringify({ folders })); }
function briefSize(bytes) {
  if (bytes < 1024) return t("brief.bytes", bytes);
  if (bytes < 1048576) return t("brief.kb", oneDecimal(bytes / 1024));
  return t("brief.mb", oneDecimal(bytes / 1048576));
}

// A JPEG of at most 320 pixels on its longer side for pictures the page can draw, else "".
function briefThumbnail(file) {
  if (!/^image\/(jpeg|png|webp|gif)$/.test(file.type)) return Promise.resolve("");
  return new Promise((resolve) => {
    const url = URL.createObjectURL(file);
    const img = new Image();
    img.onload = () => {
      const scale = Math.min(1, BRIEF_THUMB_SIDE / Math.max(img.naturalWidth, img.naturalHeight, 1));
      const canvas = document.createElement("canvas");
      canvas.width = Math.max(1, Math.round(img.naturalWidth * scale));
      canvas.height = Math.max(1, Math.round(img.naturalHeight * scale));
      canvas.getContext("2d").drawImage(img, 0, 0, canvas.width, canvas.height);
      URL.revokeObjectURL(url);
      const data = canvas.toDataURL("image/jpeg", 0.8);
      resolve(data.startsWith("data:image/jpeg;base64,") ? data.slice(23) : "");
    };
    img.onerror = () => { URL.revokeObjectURL(url); resolve(""); };
    img.src = url;
  });
}
function briefBase64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  return btoa(text);
}
async function briefAdd(file) {
  briefAdding = true;
  draw();
  try {
    send("brief-add", file.size + "\n" + file.name);
    if (file.size > BRIEF_LARGEST) return;
    for (let at = 0; at < file.size; at += BRIEF_PIECE) {
      const piece = new Uint8Array(await file.slice(at, at + BRIEF_PIECE).arrayBuffer());
      send("brief-add-data", briefBase64(piece));
      piece.fill(0);
    }
    send("brief-add-end", await briefThumbnail(file));
  } catch (e) {
    send("brief-add-cancel");
  } finally {
    briefAdding = false;
    draw();
  }
}

function briefPreviewNode() {
  const p = briefPreview;
  const close = el("button", { id: "brief-close", class: "btn", text: t("brief.close"), on: () => { briefPreview = null; draw(); } });
  let body = null;
  if (p.k === "img") body = el("img", { class: "brief-picture", src: p.d, alt: p.n });
  else if (p.k === "text") body = el("pre", { class: "brief-text", text: p.d });
  else if (p.k === "audio") body = el("audio", { id: "brief-player", controls: "", src: p.d });
  else if (p.k === "video") body = el("video", { id: "brief-player", class: "brief-picture", controls: "", src: p.d });
  else if (p.k === "office") body = el("p", { class: "lead", text: t("brief.office", briefSize(Math.floor(p.d.length * 3 / 4))) });
  else body = el("p", { class: "lead", text: t("brief.no_preview") });
  return el("div", { class: "card brief-preview" }, el("h2", { text: p.n }),
    p.low != null ? el("p", { class: "lead", text: t("brief.low", briefSize(p.size || 0)) }) : null,
    body,
    el("div", { class: "tabs" }, p.low != null ? el("button", { class: "btn primary", text: t("brief.full"), on: () => send("brief-full", String(p.low)) }) : null,
      el("button", { id: "brief-share", class: "btn", text: t("sharing.title"), on: () => orva.shareOpen({ n: p.n }) }), close));
}

// The preview's element is made once per preview and language, so that a player keeps playing
// while the panel is drawn again, and its buttons read in the language the page speaks now.
function briefPreviewKept() {
  if (!briefPreviewShown || briefPreviewShown.preview !== briefPreview || briefPreviewShown.spanish !== spanish)
    briefPreviewShown = { preview: briefPreview, spanish, node: briefPreviewNode() };
  return briefPreviewShown.node;
}

panel("briefcase", { draw(S) {
  const B = S.briefcase;
  const folders = briefFolders(S);
  if (briefFolder != null && !Object.hasOwn(folders, briefFolder)) briefFolder = null;
  const inFolder = (f) => briefFolder == null || (folders[briefFolder] || []).includes(f.n);
  const picker = el("input", { type: "file", id: "brief-file", multiple: "" });
  picker.addEventListener("change", async () => { for (const f of [...picker.files]) await briefAdd(f); });
  const folderName = el("input", { id: "brief-folder-name", class: "field", "aria-label": t("brief.folder_name"), placeholder: t("brief.folder_name") });
  const move = (f) => {
    const choice = el("select", { "aria-label": t("brief.move") },
      el("option", { value: "", text: t("brief.no_folder") }),
      Object.keys(folders).map((name) => el("option", Object.assign({ value: name, text: name },
        (folders[name] || []).includes(f.n) ? { selected: "" } : {}))));
    choice.addEventListener("change", () => {
      const next = {};
      for (const [name, files] of Object.entries(folders)) next[name] = (files || []).filter((n) => n !== f.n);
      if (choice.value) next[choice.value].push(f.n);
      saveBriefFolders(next);
    });
    return choice;
  };
  const rows = B.files.filter(inFolder).map((f) => el("tr", {},
    el("td", {}, THUMBS.has(f.n) ? el("img", { class: "brief-thumb", src: THUMBS.get(f.n), alt: "" }) : null),
    el("td", {}, el("button", { class: "name open", text: f.n, on: () => send("brief-open", String(f.i)) })),
    el("td", { text: briefSize(f.s) }),
    el("td", {}, move(f)),
    // Share and Delete share one cell and wrap, so that a row fits a narrow window.
    el("td", {}, el("div", { class: "brief-actions" },
      B.open ? el("button", { class: "btn share", text: t("sharing.title"), on: () => orva.shareOpen({ i: f.i, n: f.n }) }) : null,
      el("button", { class: "btn", text: t("common.delete"), on: () => send("brief-delete", String(f.i)) })))));
  return [el("h1", { text: t("brief.title") }),
    el("p", { class: "lead", text: B.open ? t("brief.lead") : t("brief.closed") }),
    briefPreview ? briefPreviewKept() : null,
    B.open ? el("div", { class: "tabs" }, el("label", { class: "btn primary" }, el("span", { text: briefAdding ? t("brief.sending") : t("brief.add") }), picker),
      el("button", { id: "brief-receive", class: "btn", text: t("sharing.receive_title"), on: () => orva.shareReceive() }),
      el("button", { id: "brief-open-protected", class: "btn", text: t("sharing.open_protected"), on: () => orva.shareOpenPackage() })) : null,
    B.sending.length ? el("p", { class: "empty", text: t("brief.waiting", B.sending.map((f) => f.n).join(", ")) }) : null,
    el("div", { class: "tabs" },
      el("button", { class: "tab" + (briefFolder == null ? " on" : ""), text: t("brief.all"), on: () => { briefFolder = null; draw(); } }),
      Object.keys(folders).map((name) => el("button", { class: "tab" + (briefFolder === name ? " on" : ""), text: name, on: () => { briefFolder = name; draw(); } }))),
    B.open ? el("div", { class: "tabs" }, folderName, el("button", { class: "btn", text: t("brief.folder_new"), on: () => {
      const name = folderName.value.trim();
      if (name && !Object.hasOwn(folders, name)) saveBriefFolders(Object.assign({}, folders, { [name]: [] }));
    } })) : null,
    rows.length ? el("table", { id: "brief-list" }, rows) : el("p", { class: "empty", text: t("common.none") })];
}, reset() { briefPreview = null; briefPreviewShown = null; briefFolder = null; briefAdding = false; } });

// The shell shows a file: its name, kind and data ({"n","k","d"}, with "low" and "size" for a
// picture's thumbnail shown first).
window.orva.preview = function (preview) {
  if (!preview || typeof preview.n !== "string" || typeof preview.k !== "string" || typeof preview.d !== "string") return;
  briefPreview = preview;
  if (openPanel !== "briefcase") showPanel("briefcase");
  else draw();
};
