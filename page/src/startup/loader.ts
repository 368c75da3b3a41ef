// The page's module loader: it preloads what a module needs before the
// module itself is imported, so that the parts of one view arrive together
// and a part that cannot load fails the import instead of leaving the view
// half styled. Scripts are preloaded as module preloads, style sheets are
// added to the document as style-sheet links. The start-up script uses it
// and exports it for the root component's lazily loaded parts.

function isStyleSheet(href: string): boolean {
  return /\.css(?:[?#]|$)/.test(href);
}

// The outcome of each link this loader added, for later imports that need
// the same address.
const outcomes = new WeakMap<HTMLLinkElement, Promise<void>>();

// Resolves once `href` has loaded through a link of its kind in `doc`. A
// link already there for it is shared: one this loader added with its
// outcome, one of the document's own as loaded.
function preload(doc: Document, href: string): Promise<void> {
  const rel = isStyleSheet(href) ? "stylesheet" : "modulepreload";
  for (const existing of Array.from(doc.head.querySelectorAll<HTMLLinkElement>("link[href]"))) {
    if (existing.getAttribute("href") === href && existing.rel === rel) {
      return outcomes.get(existing) ?? Promise.resolve();
    }
  }
  const link = doc.createElement("link");
  const outcome = new Promise<void>((resolve, reject) => {
    link.addEventListener("load", () => resolve());
    link.addEventListener("error", () => reject(new Error(`Could not load ${href}`)));
  });
  outcomes.set(link, outcome);
  link.rel = rel;
  link.href = href;
  doc.head.appendChild(link);
  return outcome;
}

/**
 * Imports a module once its dependencies (script and style-sheet addresses)
 * have loaded; rejects, without importing, when one of them fails.
 */
export async function loadModule<T>(
  load: () => Promise<T>,
  dependencies: readonly string[] = [],
  doc: Document = document,
): Promise<T> {
  await Promise.all(dependencies.map((href) => preload(doc, href)));
  return load();
}
