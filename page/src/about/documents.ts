// The agreement documents of the About page: fixed English content of the
// page, shown the same in every interface language. "{email}" in a body
// stands for the support address.

export const supportEmail = "support@usb-velmarine.example";

export interface DocumentSection {
  id: string;
  title: string;
  body: string;
}

export interface AgreementDocument {
  title: string;
  updated: string;
  sections: readonly DocumentSection[];
}

const updated = "December 15, 2026";

export const termsDocument: AgreementDocument = {
  title: "User Agreement",
  updated,
  sections: [
    {
      id: "scope",
      title: "Using USB Velmarine",
      body:
        "USB Velmarine arranges audio files you choose and copies or renames them so that music players that follow file order play them in the order you set. " +
        "You may use it on your own computers for personal and professional purposes.",
    },
    {
      id: "rights",
      title: "Your media and rights",
      body:
        "Your music stays yours. Use the program only with files you are allowed to copy and rename. " +
        "USB Velmarine does not change audio data or tags and does not send your files anywhere.",
    },
    {
      id: "files",
      title: "File operations and recovery",
      body:
        "Copies go into a new folder, or into the folder you choose, and never replace an existing file; each copy is read back and verified. " +
        "Renaming in place keeps a recovery record in the chosen folder, so that the latest save can be undone and an interrupted change can be recovered. " +
        "Keep backups of music you cannot replace: a drive that is removed or fails during an operation can still lose data.",
    },
    {
      id: "compatibility",
      title: "Playback compatibility",
      body:
        "Players choose their playback order in their own ways: by file name, by tags, by write order or from a cache. " +
        "The playback-order test helps you find out what your player does, but no order can be guaranteed for every player.",
    },
    {
      id: "contact",
      title: "Questions about this agreement",
      body: "If you have questions about this agreement, write to {email}.",
    },
  ],
};

export const privacyDocument: AgreementDocument = {
  title: "Privacy Policy",
  updated,
  sections: [
    {
      id: "local",
      title: "Processing on your computer",
      body:
        "USB Velmarine reads the folders you choose, their audio files, tags and durations, and the drives connected to your computer. " +
        "All of this happens on your computer; nothing about your music or your drives leaves it.",
    },
    {
      id: "saved",
      title: "Information saved locally",
      body:
        "The program keeps your interface language, the devices you saved with what you learnt about their players, and a version of an update you chose to skip. " +
        "These stay in your user folder on this computer. Copy manifests and recovery records are written beside the files they describe.",
    },
    {
      id: "network",
      title: "Updates and system services",
      body:
        "To look for updates, the program asks the project's update address over HTTPS when it starts and when you check for updates. " +
        "The request carries the program's name and version and nothing about you or your music. A downloaded update is verified with its signature before it is installed.",
    },
    {
      id: "system",
      title: "System components",
      body:
        "The window and the web view are provided by GTK and WebKitGTK from your system's packages; the program sends them no data of its own beyond showing its interface. " +
        "Your desktop's own services, such as the file picker, work under their own terms.",
    },
    {
      id: "support",
      title: "Contact and support",
      body: "If you write to {email}, your message and address are used only to answer you.",
    },
    {
      id: "choices",
      title: "Your choices and local data",
      body:
        "You can delete saved devices in the program at any time. Removing the program's folder in your user data removes everything it saved; " +
        "manifests and recovery records in your music folders stay until you remove them.",
    },
    {
      id: "changes",
      title: "Policy changes",
      body: "When this policy changes, the new version comes with an update of the program and shows a new date above.",
    },
  ],
};

/** The body with every "{email}" replaced by the support address. */
export function withEmail(body: string): string {
  return body.replaceAll("{email}", supportEmail);
}
