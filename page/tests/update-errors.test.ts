// @vitest-environment node
import { describe, expect, it } from "vitest";
import { normalizeUpdateError, uiCatalogs, updateErrorKey } from "../src/i18n";

describe("updateErrorKey", () => {
  it.each([
    ["checkFailed", "update.checkFailed"],
    ["downloadFailed", "update.downloadFailed"],
    ["verifyFailed", "update.downloadFailed"],
    ["installFailed", "update.installFailed"],
    ["busy", "update.busy"],
    ["otherInstance", "update.otherInstance"],
    ["storageFailed", "update.storageFailed"],
    ["notConfigured", "update.notConfigured"],
    ["configInvalid", "update.notConfigured"],
    ["stateFailed", "update.stateFailed"],
    ["notReady", "update.stateFailed"],
    ["constructor", "update.stateFailed"],
    [null, "update.stateFailed"],
  ])("maps %s to %s", (code, key) => {
    expect(updateErrorKey(code)).toBe(key);
    expect(key in uiCatalogs.en).toBe(true);
  });
});

describe("normalizeUpdateError", () => {
  it.each([
    { label: "a known code", failure: "otherInstance", code: "otherInstance" },
    { label: "an error carrying a known code", failure: new Error("busy"), code: "busy" },
    { label: "a refusal the page does not keep", failure: "notAvailable", code: "stateFailed" },
    { label: "the updater's stateUnavailable", failure: "stateUnavailable", code: "stateFailed" },
    { label: "an invalid reply", failure: new Error("Invalid update status"), code: "stateFailed" },
    { label: "a code in another case", failure: "Busy", code: "stateFailed" },
    { label: "a value that is no text", failure: { code: "busy" }, code: "stateFailed" },
  ])("gives $code for $label", ({ failure, code }) => {
    expect(normalizeUpdateError(failure)).toBe(code);
  });
});
