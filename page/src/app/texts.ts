// The page's texts as the views read them. Every lookup first reads the
// current language from a reactive value, so whatever renders or computes a
// text is rendered again when the language changes.

import { ref } from "vue";
import { getLocale, setLocale, translate, translateBackendMessage, type Arguments, type UiKey } from "../i18n";
import { PlayRule, type PlayRuleKey } from "../rules/play-rules";

const current = ref(getLocale());

/** The current language code, as a reactive read. */
export function currentLocale(): string {
  return current.value;
}

/** Makes `code` the page's language (stored, and set on the document). */
export function switchLocale(code: string): void {
  setLocale(code);
  current.value = getLocale();
}

/** The interface text of `key` in the current language. */
export function t(key: UiKey, args?: Arguments): string {
  void current.value;
  return translate(key, args);
}

/** A native or page message in the current language. */
export function tn(text: string): string {
  void current.value;
  return translateBackendMessage(text);
}

/** The label of a play rule ("Filename order", ...) in the current language. */
export function ruleLabel(rule: PlayRuleKey): string {
  return t(PlayRule[rule].label as UiKey);
}

/** The advice of a play rule in the current language. */
export function ruleAdvice(rule: PlayRuleKey): string {
  return t(PlayRule[rule].advice as UiKey);
}

export type Translate = typeof t;
