import { QRCodeCanvas } from "qrcode.react";

// The deep link as a QR code: 176 pixels, a quiet zone of 4 modules, error correction M. The
// wrapper carries the name; the canvas itself is only its picture.
export function DeepLinkQr({ link, label }: { link: string; label: string }) {
  return (
    <div className="qr" role="img" aria-label={label}>
      <QRCodeCanvas aria-hidden="true" value={link} size={176} marginSize={4} level="M" bgColor="#ffffff" fgColor="#000000" />
    </div>
  );
}
