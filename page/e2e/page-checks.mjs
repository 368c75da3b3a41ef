// Checks of a rendered view, run by the browser tests after each screenshot:
// text that runs out of its box, controls too narrow for their text,
// characters that no font used for them can draw, and the accessibility
// findings of axe-core.

import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

/**
 * In the page: every text that leaves its element's box, or the box of an
 * ancestor that clips it or holds it in place, and a page wider than its
 * window. Text cut with an ellipsis on purpose does not count.
 */
function findOverflow() {
  const problems = [];
  const name = (element) =>
    element.tagName.toLowerCase() + (element.id ? `#${element.id}` : "") + [...element.classList].map((c) => `.${c}`).join("");
  const root = document.documentElement;
  if (root.scrollWidth > window.innerWidth + 1) problems.push(`the page is ${root.scrollWidth}px wide in a ${window.innerWidth}px window`);
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
    const text = node.nodeValue ?? "";
    const parent = node.parentElement;
    if (text.trim() === "" || parent === null || parent.closest("script, style, select, .visually-hidden")) continue;
    if (getComputedStyle(parent).visibility !== "visible") continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const rects = [...range.getClientRects()].filter((rect) => rect.width > 0 && rect.height > 0);
    if (rects.length === 0) continue;
    let cut = false;
    for (let element = parent; element !== null && element !== document.body; element = element.parentElement) {
      const style = getComputedStyle(element);
      if (style.textOverflow === "ellipsis" && style.overflowX !== "visible") cut = true;
    }
    if (cut) continue;
    const left = Math.min(...rects.map((rect) => rect.left));
    const right = Math.max(...rects.map((rect) => rect.right));
    const bottom = Math.max(...rects.map((rect) => rect.bottom));
    // Glyph boxes of large-bodied fonts stand a little above and below their line.
    const slack = parseFloat(getComputedStyle(parent).fontSize) * 0.5;
    const sample = text.trim().slice(0, 40);
    let shown = { left, right };
    for (let element = parent; element !== null && element !== root; element = element.parentElement) {
      const style = getComputedStyle(element);
      const box = element.getBoundingClientRect();
      // A box that clips or scrolls shows its overflow in its scroll size; spaces
      // that hang past the end of a wrapped line do not count there.
      const clipsX = style.overflowX !== "visible";
      const scrollsY = style.overflowY === "auto" || style.overflowY === "scroll";
      const spillsX = !clipsX || element.scrollWidth > element.clientWidth + 1;
      const spillsY = style.overflowY === "visible" || (!scrollsY && element.scrollHeight > element.clientHeight + 1);
      if (style.display !== "inline" && spillsX && (left < box.left - 1 || right > box.right + 1)) {
        problems.push(`"${sample}" runs out of ${name(element)} sideways (${Math.round(left)}–${Math.round(right)} in ${Math.round(box.left)}–${Math.round(box.right)})`);
        break;
      }
      if ((element === parent || (clipsX && !scrollsY)) && style.display !== "inline" && spillsY && bottom > box.bottom + slack) {
        problems.push(`"${sample}" runs out of the bottom of ${name(element)}`);
        break;
      }
      // Past a box that clips it, or is placed on its own (a menu, a tooltip, a dialog), the text belongs to it.
      if (clipsX) {
        shown = { left: Math.max(left, box.left), right: Math.min(right, box.right) };
        break;
      }
      if (style.position === "absolute" || style.position === "fixed") break;
    }
    if (shown.left < -1 || shown.right > window.innerWidth + 1) {
      problems.push(`"${sample}" stands outside the window (${Math.round(shown.left)}–${Math.round(shown.right)})`);
    }
  }
  return problems;
}

/**
 * In the page: every select, text field and search field with a text (any
 * of its options, its value, or else its placeholder) wider than the room
 * its box gives it, and so cut when shown, whether or not the engine draws
 * an ellipsis there (WebKitGTK draws none in a select).
 */
function findClippedControls() {
  const problems = [];
  const name = (element) =>
    element.tagName.toLowerCase() + (element.id ? `#${element.id}` : "") + [...element.classList].map((c) => `.${c}`).join("");
  const ruler = document.createElement("span");
  ruler.style.position = "absolute";
  ruler.style.visibility = "hidden";
  ruler.style.whiteSpace = "pre";
  document.body.append(ruler);
  try {
    for (const control of document.querySelectorAll("select, input:is([type=text], [type=search], :not([type]))")) {
      if (control.getClientRects().length === 0 || getComputedStyle(control).visibility !== "visible") continue;
      const placeholder = !(control instanceof HTMLSelectElement) && control.value === "";
      const texts = control instanceof HTMLSelectElement ? [...control.options].map((option) => option.text) : [control.value || control.placeholder];
      const style = getComputedStyle(control);
      const textStyle = placeholder ? getComputedStyle(control, "::placeholder") : style;
      for (const property of ["fontFamily", "fontSize", "fontWeight", "fontStyle", "fontStretch", "letterSpacing", "wordSpacing", "fontVariantNumeric"]) {
        ruler.style[property] = textStyle[property];
      }
      const room = control.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      for (const text of texts.filter((shown) => shown.trim() !== "")) {
        ruler.textContent = text;
        const needed = ruler.getBoundingClientRect().width;
        if (needed > room + 1) {
          problems.push(`"${text.slice(0, 40)}" is cut in ${name(control)} (${Math.round(needed)}px of text in ${Math.round(room)}px)`);
        }
      }
    }
  } finally {
    ruler.remove();
  }
  return problems;
}

export async function overflowProblems(page) {
  return page.evaluate(findOverflow);
}

export async function clippedControls(page) {
  return page.evaluate(findClippedControls);
}

/** Each installed font face and family with the characters it covers, from fontconfig. */
function fontCoverage() {
  const listing = execFileSync("fc-list", ["--format", "%{family[0]}\t%{postscriptname}\t%{charset}\n"], {
    encoding: "utf8",
    maxBuffer: 256 * 1024 * 1024,
  });
  const coverage = new Map();
  const add = (key, ranges) => coverage.set(key, [...(coverage.get(key) ?? []), ...ranges]);
  for (const line of listing.split("\n")) {
    const [family, postscript, charset] = line.split("\t");
    if (charset === undefined) continue;
    const ranges = charset
      .trim()
      .split(/\s+/)
      .filter(Boolean)
      .map((part) => {
        const [low, high] = part.split("-").map((hex) => parseInt(hex, 16));
        return [low, high ?? low];
      });
    add(`family:${family}`, ranges);
    add(`face:${postscript}`, ranges);
  }
  return coverage;
}

let coverage;
const covers = (ranges, point) => ranges.some(([low, high]) => point >= low && point <= high);
// Characters drawn without a glyph of their own: spaces, joiners, marks of direction and variation.
const invisible = /[\s\u200b-\u200f\u2028-\u202f\u2060-\u206f\ufe00-\ufe0f\ufeff]/u;

/**
 * Characters of the rendered text that none of the fonts the browser used
 * for them has a glyph for (they show as boxes), as "character (U+XXXX) in
 * text" lines.
 */
export async function missingGlyphs(page) {
  coverage ??= fontCoverage();
  const session = await page.context().newCDPSession(page);
  try {
    await session.send("DOM.enable");
    await session.send("CSS.enable");
    const { root } = await session.send("DOM.getDocument", { depth: -1 });
    const texts = [];
    const walk = (node) => {
      if (node.nodeType === 3 && node.nodeValue.trim() !== "") texts.push(node);
      if (node.nodeName === "SCRIPT" || node.nodeName === "STYLE") return;
      for (const child of node.children ?? []) walk(child);
    };
    walk(root);
    const missing = new Set();
    for (const node of texts) {
      const { fonts } = await session.send("CSS.getPlatformFontsForNode", { nodeId: node.nodeId });
      if (fonts.length === 0) continue;
      const used = fonts.map((font) => coverage.get(`face:${font.postScriptName}`) ?? coverage.get(`family:${font.familyName}`) ?? []);
      for (const character of node.nodeValue) {
        if (invisible.test(character)) continue;
        const point = character.codePointAt(0);
        if (!used.some((ranges) => covers(ranges, point))) {
          missing.add(`${character} (U+${point.toString(16).toUpperCase().padStart(4, "0")}) in "${node.nodeValue.trim().slice(0, 40)}"`);
        }
      }
    }
    return [...missing];
  } finally {
    await session.detach();
  }
}

/** The serious and critical findings of axe-core on the page as it stands. */
export async function accessibilityFindings(page) {
  const hasAxe = await page.evaluate(() => typeof window.axe === "object");
  if (!hasAxe) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const results = await window.axe.run(document, { resultTypes: ["violations"] });
    return results.violations.map((violation) => ({
      id: violation.id,
      impact: violation.impact,
      targets: violation.nodes.map((node) => node.target.join(" ")).slice(0, 5),
    }));
  });
  return violations
    .filter((violation) => violation.impact === "serious" || violation.impact === "critical")
    .map((violation) => `${violation.id} (${violation.impact}): ${violation.targets.join(", ")}`);
}
