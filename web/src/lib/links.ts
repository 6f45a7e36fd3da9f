import QRCode from "qrcode";
import { openerOpenUrl } from "../native";

/** The account service's token page; fixed, whatever base URL the native side uses. */
export const TOKEN_PAGE_URL = "https://api.tavlin.dev/tokens";

export function openUrl(url: string): void {
  openerOpenUrl(url).catch(() => {});
}

export function copyToClipboard(text: string): void {
  try {
    navigator.clipboard.writeText(text).catch(() => {});
  } catch {
    /* no clipboard */
  }
}

export function drawQrCode(canvas: HTMLCanvasElement, url: string, dark: boolean): Promise<unknown> {
  return QRCode.toCanvas(canvas, url, {
    width: 150,
    margin: 1,
    errorCorrectionLevel: "M",
    color: { light: "#00000000", dark: dark ? "#ededed" : "#0b0b0b" },
  });
}
