// The four ways a player may order files, recognised from the order in which
// the person heard the four test clips (each known by its number of tones).
// The sequences are the orders the clips come out in when sorted by file
// name, by write order, by title tag and by track-number tag, the same four
// orders the test manifest on the drive records.

export type PlayRuleKey = "filename" | "creation" | "title" | "track";

export interface PlayRuleRow {
  readonly key: PlayRuleKey;
  /** The tone counts of the clips in the order the player plays them. */
  readonly sequence: string;
  /** UI catalog keys, always shown through the UI lookup. */
  readonly label: string;
  readonly advice: string;
}

const rows: readonly PlayRuleRow[] = [
  {
    key: "filename",
    sequence: "1234",
    label: "文件名顺序",
    advice: "返回整理，排好列表后保留“给复制的文件加序号”，再复制到 U 盘试播。",
  },
  {
    key: "creation",
    sequence: "3142",
    label: "写入顺序",
    advice: "返回整理，排好列表后复制到 U 盘，再放入播放器试播。",
  },
  {
    key: "title",
    sequence: "2413",
    label: "歌曲标题",
    advice: "播放器可能优先使用歌曲标题标签。仅添加文件名编号未必有效；此版本不会修改音乐标签。",
  },
  {
    key: "track",
    sequence: "4321",
    label: "音轨编号",
    advice: "播放器可能优先使用音轨标签。此版本不会修改音乐标签，可先按音轨编号查看现有顺序。",
  },
];

/** The rules by key, in table order (filename, creation, title, track). */
export const PlayRule: Readonly<Record<PlayRuleKey, PlayRuleRow>> = Object.freeze(
  Object.fromEntries(rows.map((row) => [row.key, Object.freeze(row)])) as Record<PlayRuleKey, PlayRuleRow>,
);

/** True for one of the four keys, as an own key only (stored values reach this). */
export function isPlayRuleKey(value: unknown): value is PlayRuleKey {
  return typeof value === "string" && Object.hasOwn(PlayRule, value);
}

export const heardOrderMessage = "请依次输入听到的 4 个编号，每个编号（1–4）恰好出现一次。";

export type HeardOrder =
  | { readonly valid: false; readonly error: string }
  | { readonly valid: true; readonly sequence: string; readonly rule: PlayRuleKey | null };

// White space and the separators people type between the numbers.
const separators = /[\s,，、;；>→-]/gu;

/**
 * The typed heard order: valid when, without white space and separators, it
 * is the digits 1 to 4 each exactly once; its rule is the row with that
 * sequence, or null for the 20 orders that name none. Never throws.
 */
export function parseHeardOrder(text: string): HeardOrder {
  const digits = text.replace(separators, "");
  if (!/^[1-4]{4}$/.test(digits) || new Set(digits).size !== 4) {
    return { valid: false, error: heardOrderMessage };
  }
  const row = rows.find((candidate) => candidate.sequence === digits);
  return { valid: true, sequence: digits, rule: row?.key ?? null };
}
