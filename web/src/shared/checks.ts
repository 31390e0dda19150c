// Small shape checks shared by the readers of native and backend answers.
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export const isUuid = (v: unknown): v is string => typeof v === "string" && UUID.test(v);
export const isDate = (v: unknown): v is string => typeof v === "string" && !Number.isNaN(Date.parse(v));
export const isCount = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
export const isWhole = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 0;
export const isRecord = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);
