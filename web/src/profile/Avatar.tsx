import { useEffect, useRef, useState } from "react";
import { SKIN_DATA } from "./profile";

const SIZE = 64;

// Draws the head of a skin (face, then the hat layer over it) onto the whole canvas.
function drawHead(canvas: HTMLCanvasElement, skin: HTMLImageElement): boolean {
  if (skin.naturalWidth !== 64 || (skin.naturalHeight !== 32 && skin.naturalHeight !== 64)) return false;
  const context = canvas.getContext("2d");
  if (!context) return false;
  context.clearRect(0, 0, SIZE, SIZE);
  context.imageSmoothingEnabled = false;
  context.drawImage(skin, 8, 8, 8, 8, 0, 0, SIZE, SIZE);
  context.drawImage(skin, 40, 8, 8, 8, 0, 0, SIZE, SIZE);
  return true;
}

// The player's avatar: the skin's head when it can be drawn, the initials otherwise.
export function Avatar({ skinData, initials, className }: { skinData?: string; initials: string; className?: string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  // The skin whose head the canvas holds: a new skin shows the initials until it is drawn.
  const [drawnFor, setDrawnFor] = useState<string | null>(null);
  const drawn = skinData !== undefined && drawnFor === skinData;

  useEffect(() => {
    if (!skinData || !SKIN_DATA.test(skinData)) return;
    let current = true;
    const image = new Image();
    image.onload = () => current && canvas.current !== null && setDrawnFor(drawHead(canvas.current, image) ? skinData : null);
    image.src = skinData;
    return () => {
      current = false;
      image.onload = null;
    };
  }, [skinData]);

  return (
    <span className={`avatar ${className ?? ""}`} role="img" aria-label={drawn ? "Голова игрового скина" : "Аватар игрока"} data-skin={drawn}>
      <canvas ref={canvas} width={SIZE} height={SIZE} hidden={!drawn} />
      {!drawn && <span aria-hidden="true">{initials}</span>}
    </span>
  );
}
