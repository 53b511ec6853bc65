// How well the ui page's texts stand out: a script that finds the lowest contrast between a shown
// text and the background under it, as WCAG measures it.
#pragma once

#include <string>

#include "app/script_json.hpp"

namespace orva::desktop::test {

/// The lowest contrast between a shown text and the background under it among the elements
/// `selector` finds, as "<ratio> <which element>"; "none" when no text is shown. A field's text is
/// its value; a box to tick has none.
inline std::string worst_contrast_script(const std::string& selector) {
    return R"((() => {
  const parse = (c) => { const m = /rgba?\(([^)]+)\)/.exec(c); if (!m) return null;
    const p = m[1].split(',').map(Number); return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 }; };
  const lum = (c) => { const f = (v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b); };
  const under = (e) => { for (let n = e; n && n.nodeType === 1; n = n.parentElement) {
    const c = parse(getComputedStyle(n).backgroundColor); if (c && c.a > 0) return c; } return null; };
  let worst = null, at = 'none';
  for (const e of document.querySelectorAll()" +
           json_string(selector) + R"()) {
    const box = e.getBoundingClientRect();
    if (!box.width || !box.height || getComputedStyle(e).visibility === 'hidden') continue;
    if (e.tagName === 'INPUT' && ['checkbox', 'radio', 'range', 'color', 'file'].includes(e.type)) continue;
    const text = e.tagName === 'INPUT' ? e.value : [...e.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('');
    if (!text.trim()) continue;
    const fg = parse(getComputedStyle(e).color), bg = under(e);
    if (!bg) return '0 no background under ' + e.tagName + '#' + e.id + ' ' + text.slice(0, 40);
    const a = lum(fg), b = lum(bg), ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    if (worst === null || ratio < worst) { worst = ratio; at = e.tagName + '#' + e.id + '.' + e.className + ' "' + text.trim().slice(0, 40) + '"'; }
  }
  return worst === null ? 'none' : worst.toFixed(2) + ' ' + at;
})())";
}

}  // namespace orva::desktop::test
