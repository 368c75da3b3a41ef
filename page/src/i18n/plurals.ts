// Texts whose words follow a count, in the other forms a language gives them.
// The form is chosen by the plural category of the count for the text's
// language (Intl.PluralRules); a catalog's own text serves every category
// not listed here. Languages without plural forms (zh-CN, zh-TW, ja, th, vi)
// have no entries, and neither do texts whose words do not change.

import type { Locale } from "./locale";
import type { NativeKey } from "./native/en";
import type { UiKey } from "./ui/en";

/** Forms of one text by plural category; "other" is the catalog's text. */
export type PluralForms = Readonly<Partial<Record<Exclude<Intl.LDMLPluralRule, "other">, string>>>;
export type PluralTable<Key extends string> = Readonly<Partial<Record<Locale, Readonly<Partial<Record<Key, PluralForms>>>>>>;

export const uiPlurals: PluralTable<UiKey> = {
  en: {
    "maintenance.search": { one: "Search only filters the view; saving includes the {count} song." },
    "maintenance.changeCount": { one: "{count} filename will change." },
    "maintenance.saved": { one: "{count} filename changed; file contents verified." },
    "maintenance.restored": { one: "{count} filename restored; file contents verified." },
    "{shown} / {count} 首 · {size}": { one: "{shown} / {count} track · {size}" },
    "{count} 首 · {size}": { one: "{count} track · {size}" },
    "已等待 {count} 秒，文件多时需要稍等。": { one: "{count} second elapsed. Large folders may take a little longer." },
    "{count} 首的歌曲信息不完整，会用文件名辅助排序。": { one: "{count} track has incomplete tags; filenames will help determine the order." },
    "有 {count} 项读取提示": { one: "{count} scan notice" },
    "{count} 首已复制并校验完成": { one: "{count} track copied and verified" },
    "{completed} / {count} 个文件": { one: "{completed} / {count} file" },
    "已写入并校验 {count} 个文件。": { one: "{count} file was written and verified." },
  },
  es: {
    "maintenance.search": { one: "La búsqueda solo filtra la vista; al guardar se incluye {count} canción." },
    "maintenance.changeCount": { one: "Cambiará {count} nombre de archivo." },
    "maintenance.saved": { one: "{count} nombre de archivo cambiado; contenido del archivo verificado." },
    "maintenance.restored": { one: "{count} nombre de archivo restaurado; contenido del archivo verificado." },
    "copy.selected": { one: "Seleccionada {count} / {total} · {size}" },
    "copy.action": { one: "Copiar {count} seleccionada" },
    "{shown} / {count} 首 · {size}": { one: "{shown} / {count} canción · {size}" },
    "{count} 首 · {size}": { one: "{count} canción · {size}" },
    "已等待 {count} 秒，文件多时需要稍等。": { one: "Ha pasado {count} segundo. Las carpetas grandes pueden tardar un poco más." },
    "{count} 首的歌曲信息不完整，会用文件名辅助排序。": {
      one: "{count} canción tiene etiquetas incompletas; los nombres de archivo ayudarán a determinar el orden.",
    },
    "有 {count} 项读取提示": { one: "{count} aviso del análisis" },
    "{count} 首已复制并校验完成": { one: "{count} canción copiada y verificada" },
    "{completed} / {count} 个文件": { one: "{completed} / {count} archivo" },
    "已写入并校验 {count} 个文件。": { one: "Se escribió y verificó {count} archivo." },
  },
  fr: {
    "maintenance.search": { one: "La recherche filtre seulement l’affichage\u00a0; l’enregistrement inclut {count} morceau." },
    "maintenance.changeCount": { one: "{count} nom de fichier va changer." },
    "maintenance.saved": { one: "{count} nom de fichier modifié\u00a0; contenu du fichier vérifié." },
    "maintenance.restored": { one: "{count} nom de fichier restauré\u00a0; contenu du fichier vérifié." },
    "copy.selected": { one: "{count} / {total} sélectionné · {size}" },
    "copy.action": { one: "Copier {count} morceau sélectionné" },
    "{shown} / {count} 首 · {size}": { one: "{shown} / {count} morceau · {size}" },
    "{count} 首 · {size}": { one: "{count} morceau · {size}" },
    "已等待 {count} 秒，文件多时需要稍等。": { one: "{count} seconde écoulée. Les grands dossiers peuvent prendre un peu plus de temps." },
    "{count} 首的歌曲信息不完整，会用文件名辅助排序。": {
      one: "{count} morceau a des tags incomplets\u00a0; les noms de fichiers aideront à déterminer l’ordre.",
    },
    "{count} 首已复制并校验完成": { one: "{count} morceau copié et vérifié" },
    "{completed} / {count} 个文件": { one: "{completed} / {count} fichier" },
    "已写入并校验 {count} 个文件。": { one: "{count} fichier a été écrit et vérifié." },
  },
};

export const nativePlurals: PluralTable<NativeKey> = {
  en: {
    "{count} 个输出文件名已添加序号或按目标磁盘的文件系统规则调整；来源文件名保持不变。": {
      one: "{count} output filename was numbered or adjusted for the drive’s file system. Source filenames were not changed.",
    },
  },
  es: {
    "{count} 个输出文件名已添加序号或按目标磁盘的文件系统规则调整；来源文件名保持不变。": {
      one: "Se numeró o ajustó al sistema de archivos de la unidad {count} nombre de archivo de salida. Los nombres de origen no cambiaron.",
    },
  },
  fr: {
    "{count} 个输出文件名已添加序号或按目标磁盘的文件系统规则调整；来源文件名保持不变。": {
      one: "{count} nom de fichier de sortie a été numéroté ou adapté au système de fichiers du support. Les noms des fichiers source n’ont pas changé.",
    },
  },
};

const rules = new Map<string, Intl.PluralRules>();

/** The plural category of `count` in `language`. */
export function pluralCategory(language: string, count: number): Intl.LDMLPluralRule {
  let rule = rules.get(language);
  if (rule === undefined) {
    rule = new Intl.PluralRules(language);
    rules.set(language, rule);
  }
  return rule.select(count);
}

/**
 * The form of `key` in `language` for `count`, or undefined where the
 * catalog's own text is the one to show (the category "other", a language
 * or text without forms, or a count that is no finite number).
 */
export function pluralForm<Key extends string>(table: PluralTable<Key>, language: Locale, key: string, count: unknown): string | undefined {
  if (typeof count !== "number" || !Number.isFinite(count)) return undefined;
  const forms = table[language];
  if (forms === undefined || !Object.hasOwn(forms, key)) return undefined;
  const category = pluralCategory(language, count);
  if (category === "other") return undefined;
  return (forms as Readonly<Record<string, PluralForms>>)[key]?.[category];
}
