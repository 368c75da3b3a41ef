// The player profile a save stores, made from the heard order and the
// player-name field. A save changes the history in memory before storage
// is asked, so a save that storage refused has already put its profile in
// memory; the draft keeps that profile's id so that a retry for the same
// device and heard order replaces it (addPlayer replaces by id) instead of
// adding a second copy under a new id.

import { historyMessages, nowText, type PlayerProfile } from "./document";
import { parseHeardOrder } from "../rules/play-rules";

/** The profile one save for a device is storing, kept until storage accepted it. */
export interface PlayerDraft {
  readonly deviceKey: string;
  /** The heard input exactly as typed when the draft was made. */
  readonly heard: string;
  readonly profile: PlayerProfile;
}

export interface PlayerInput {
  /** The heard input as typed. */
  readonly heard: string;
  /** The player-name field as typed. */
  readonly name: string;
  /** The text stored for a blank name: "我的播放器" in the current language. */
  readonly defaultName: string;
}

function randomId(): string {
  return crypto.randomUUID();
}

/**
 * The draft for saving a player of the device `deviceKey`: the name trimmed
 * (the default name when blank), the rule and four digits of the heard order,
 * `savedAt` = `now`. Its id is that of `previous` when `previous` was made
 * for the same device and the same heard sequence (a retry), else a new
 * random UUID.
 *
 * Throws `historyMessages.invalidRule` when the heard order is not valid or
 * names no rule.
 *
 * Use: keep the draft while a save is pending or refused, pass it back as
 * `previous` on the next save, and drop it (null) once storage stored it.
 * `heard` lets the caller check that the heard input is unchanged before it
 * applies the save's outcome.
 */
export function draftPlayer(
  previous: PlayerDraft | null,
  deviceKey: string,
  input: PlayerInput,
  now: string = nowText(),
  newId: () => string = randomId,
): PlayerDraft {
  const order = parseHeardOrder(input.heard);
  if (!order.valid || order.rule === null) throw new Error(historyMessages.invalidRule);
  const retry = previous !== null && previous.deviceKey === deviceKey && previous.profile.sequence === order.sequence;
  const name = input.name.trim();
  const profile: PlayerProfile = {
    id: retry ? previous.profile.id : newId(),
    name: name === "" ? input.defaultName : name,
    rule: order.rule,
    sequence: order.sequence,
    savedAt: now,
  };
  return { deviceKey, heard: input.heard, profile };
}
