import type { Drive } from "../src/rules/records";

/** A removable drive with both parts of a device key. */
export const usb: Drive = {
  name: "STICK",
  mountPoint: "/media/usb",
  fileSystem: "exFAT",
  totalBytes: 32_000_000,
  availableBytes: 20_000_000,
  removable: true,
  volumeId: "{AAAA}",
  volumeSerial: "1A2B-3C4D",
};
