// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  demoMaintenancePlan,
  validateMaintenancePlan,
  validateMaintenanceResult,
  validateMaintenanceStatus,
} from "../src/rules/maintenance-replies";
import { libraryTrack } from "./library-track";

const refusal = new Error("maintenance.invalidResponse");

/** The reply with `changes` applied (undefined removes the key). */
function changed(reply: Record<string, unknown>, changes: Record<string, unknown>): Record<string, unknown> {
  const result = { ...reply, ...changes };
  for (const [key, value] of Object.entries(changes)) if (value === undefined) delete result[key];
  return result;
}

const record = "/media/you/USB/.usb-velmarine-maintenance/000001/record.json";

describe("validateMaintenanceStatus", () => {
  const restorable = { state: "complete", canRestore: true, recordPath: record };

  it.each([
    ["restorable complete", restorable],
    ["restorable incomplete", { ...restorable, state: "incomplete" }],
    ["no journal", { state: "none", canRestore: false, recordPath: null }],
    ["restored", { state: "restored", canRestore: false, recordPath: record }],
    ["incomplete without restore or record", { state: "incomplete", canRestore: false, recordPath: null }],
    ["extra fields ignored", { ...restorable, extra: [1] }],
    ["a drive that cannot rename", { ...restorable, canRename: false }],
  ])("accepts %s, returning the reply itself", (_, reply) => {
    expect(validateMaintenanceStatus(reply)).toBe(reply);
  });

  it.each([
    ["null", null],
    ["a list", [restorable]],
    ["a text", "complete"],
    ["an unknown state", changed(restorable, { state: "done" })],
    ["a state in another case", changed(restorable, { state: "Complete" })],
    ["canRestore as a text", changed(restorable, { canRestore: "true" })],
    ["canRestore missing", changed(restorable, { canRestore: undefined })],
    ["canRename as a text", changed(restorable, { canRename: "false" })],
    ["an empty recordPath without restore", { state: "none", canRestore: false, recordPath: "" }],
    ["recordPath missing", changed(restorable, { recordPath: undefined })],
    ["restorable with state none", changed(restorable, { state: "none" })],
    ["restorable with state restored", changed(restorable, { state: "restored" })],
    ["restorable without a record", changed(restorable, { recordPath: null })],
    ["fields only inherited", Object.create(restorable)],
  ])("refuses %s", (_, reply) => {
    expect(() => validateMaintenanceStatus(reply)).toThrow(refusal);
  });
});

describe("validateMaintenancePlan", () => {
  const plan = {
    token: "4242-1",
    sourceRoot: "/media/you/USB",
    changedFiles: 1,
    entries: [
      { fromPath: "/media/you/USB/b.mp3", toPath: "/media/you/USB/000001_JVX_b.mp3" },
      { fromPath: "/media/you/USB/000002_JVX_a.mp3", toPath: "/media/you/USB/000002_JVX_a.mp3" },
    ],
  };
  const entry = (changes: Record<string, unknown>) => changed(plan, { entries: [changed(plan.entries[0]!, changes)] });

  it.each([
    ["a plan with an unchanged entry", plan],
    ["no entries and no changes", { ...plan, changedFiles: 0, entries: [] }],
  ])("accepts %s", (_, reply) => {
    expect(validateMaintenancePlan(reply)).toBe(reply);
  });

  it.each([
    ["null", null],
    ["an empty token", changed(plan, { token: "" })],
    ["a missing sourceRoot", changed(plan, { sourceRoot: undefined })],
    ["changedFiles counting the equal entry", changed(plan, { changedFiles: 2 })],
    ["changedFiles 1 with two changed entries", changed(plan, { entries: [plan.entries[0], plan.entries[0]] })],
    ["changedFiles 2.5", changed(plan, { changedFiles: 2.5 })],
    ["changedFiles -1", changed(plan, { changedFiles: -1 })],
    ["changedFiles as a text", changed(plan, { changedFiles: "1" })],
    ["changedFiles beyond 2^53 - 1", changed(plan, { changedFiles: 2 ** 53 })],
    ["entries as an object", changed(plan, { entries: { 0: plan.entries[0] } })],
    ["an entry that is null", changed(plan, { entries: [plan.entries[0], null] })],
    ["an entry with an empty toPath", entry({ toPath: "" })],
    ["an entry without fromPath", entry({ fromPath: undefined })],
    ["an entry with a numeric path", entry({ toPath: 1 })],
  ])("refuses %s", (_, reply) => {
    expect(() => validateMaintenancePlan(reply)).toThrow(refusal);
  });
});

describe("validateMaintenanceResult", () => {
  const result = { sourceRoot: "/media/you/USB", filesRenamed: 8, verified: true, recordPath: record };

  it.each([
    ["a verified result", result],
    ["an unverified result, which the caller still treats as failed", { ...result, verified: false }],
    ["no files renamed", { ...result, filesRenamed: 0 }],
  ])("accepts %s", (_, reply) => {
    expect(validateMaintenanceResult(reply)).toBe(reply);
  });

  it.each([
    ["a list", [result]],
    ["an empty sourceRoot", changed(result, { sourceRoot: "" })],
    ["a null recordPath", changed(result, { recordPath: null })],
    ["filesRenamed as a text", changed(result, { filesRenamed: "8" })],
    ["filesRenamed fractional", changed(result, { filesRenamed: 0.5 })],
    ["verified as a number", changed(result, { verified: 1 })],
    ["verified missing", changed(result, { verified: undefined })],
  ])("refuses %s", (_, reply) => {
    expect(() => validateMaintenanceResult(reply)).toThrow(refusal);
  });
});

describe("demoMaintenancePlan", () => {
  const track = (relativePath: string) =>
    libraryTrack(relativePath, { relativePath, fileName: relativePath.split(/[/\\]/).pop() });

  it("changes nothing for eight tracks already numbered in list order", () => {
    const tracks = Array.from({ length: 8 }, (_, i) => track(`00000${i + 1}_JVX_song ${i + 1}.mp3`));
    const plan = demoMaintenancePlan("DEMO", tracks);
    expect(plan).toMatchObject({ token: "demo-only", sourceRoot: "DEMO", changedFiles: 0 });
    expect(plan.entries.every((e) => e.fromPath === e.toPath)).toBe(true);
    expect(validateMaintenancePlan(plan)).toBe(plan);
  });

  it("replaces only the file name, after either kind of separator, and counts the changes", () => {
    const plan = demoMaintenancePlan("/demo", [
      track("Album/Disc 1/b.mp3"),
      track("Album\\000009_JVX_a.mp3"),
      track("000003_JVX_c.mp3"),
    ]);
    expect(plan.entries).toEqual([
      { fromPath: "Album/Disc 1/b.mp3", toPath: "Album/Disc 1/000001_JVX_b.mp3" },
      { fromPath: "Album\\000009_JVX_a.mp3", toPath: "Album\\000002_JVX_a.mp3" },
      { fromPath: "000003_JVX_c.mp3", toPath: "000003_JVX_c.mp3" },
    ]);
    expect(plan.changedFiles).toBe(2);
  });
});
