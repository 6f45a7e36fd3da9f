// Characters that do not show, or that reorder the text after them (bidi controls), and blanks
// other than the plain space: an address holding one reads on screen otherwise than the address
// that Copy and Open hand on.
const hidden = /(?! )[\p{Cc}\p{Cf}\p{Z}\p{Default_Ignorable_Code_Point}]/u;
const everyHidden = new RegExp(hidden.source, "gu");

export function hasHidden(text: string): boolean {
  return hidden.test(text);
}

/** `text` with each hidden character written out as its code point, e.g. "[U+202E]". */
export function showHidden(text: string): string {
  return text.replace(
    everyHidden,
    (c) => `[U+${c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}]`,
  );
}

/** The status text for a tunnel address that is refused, or null when it can be shown. */
export function refusedAddress(url: string, host: string): string | null {
  if (!hasHidden(url) && !hasHidden(host)) return null;
  return `The tunnel's address holds hidden characters and is not shown: ${showHidden(url)}`;
}
