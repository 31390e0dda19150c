// The self-update answers checked field by field before they are shown.
import { isRecord } from "../shared/checks";
import { TEXTS } from "./updateTexts";

export interface BuildInfo {
  version: string;
  buildId: string;
}

export interface UpdateCheck {
  available: boolean;
  version: string;
  mandatory: boolean;
  automatic: boolean;
  message: string;
}

export const isRequired = (status: UpdateCheck | null): boolean => status !== null && status.available && status.mandatory;


export function checkBuildInfo(value: unknown): BuildInfo {
  if (!isRecord(value) || typeof value.version !== "string" || typeof value.buildId !== "string") throw TEXTS.confirmFailed;
  return { version: value.version, buildId: value.buildId };
}

export function checkUpdateCheck(value: unknown): UpdateCheck {
  const v = isRecord(value) ? value : {};
  const ok =
    typeof v.available === "boolean" &&
    typeof v.version === "string" &&
    typeof v.mandatory === "boolean" &&
    typeof v.automatic === "boolean" &&
    typeof v.message === "string";
  if (!ok) throw TEXTS.checkFailed;
  return {
    available: v.available as boolean,
    version: v.version as string,
    mandatory: v.mandatory as boolean,
    automatic: v.automatic as boolean,
    message: v.message as string,
  };
}
