// Direct calls to the backend, used only outside the launcher (inside, every backend
// call goes through a native command).
import { AccountError } from "../account/accountErrors";
import { config } from "./config";

const LOCAL_HOSTS = new Set(["localhost", "127.0.0.1", "[::1]"]);

// The origin of a usable base address: https, or http for the local host only; no user,
// password, query or fragment; path "/". Anything else fails with INVALID_ENDPOINT.
export function backendOrigin(base: string = config.apiBase): string {
  let url: URL;
  try {
    url = new URL(base);
  } catch {
    throw new AccountError("INVALID_ENDPOINT");
  }
  const schemeOk = url.protocol === "https:" || (url.protocol === "http:" && LOCAL_HOSTS.has(url.hostname));
  const clean =
    url.username === "" && url.password === "" && url.search === "" && url.hash === "" && url.pathname === "/";
  // URL drops an empty "?" or "#": look at the text as well.
  if (!schemeOk || !clean || /[?#]/.test(base)) throw new AccountError("INVALID_ENDPOINT");
  return url.origin;
}

export interface DirectRequest {
  method: "GET" | "POST";
  path: string;
  headers?: Record<string, string>;
  body?: string;
  timeoutMs: number;
  signal?: AbortSignal;
}

// One direct request: no credentials, a redirect is an error, the cache is bypassed;
// aborted by the caller's signal or after `timeoutMs`, whichever comes first.
export async function directFetch(request: DirectRequest): Promise<Response> {
  const origin = backendOrigin();
  const timeout = new AbortController();
  const timer = setTimeout(() => timeout.abort(), request.timeoutMs);
  const onAbort = () => timeout.abort();
  request.signal?.addEventListener("abort", onAbort);
  if (request.signal?.aborted) timeout.abort();
  try {
    return await fetch(origin + request.path, {
      method: request.method,
      headers: request.headers,
      body: request.body,
      credentials: "omit",
      redirect: "error",
      cache: "no-store",
      signal: timeout.signal,
    });
  } finally {
    clearTimeout(timer);
    request.signal?.removeEventListener("abort", onAbort);
  }
}
