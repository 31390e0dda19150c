// Registration requests: through `account_request` inside the launcher, straight to the
// backend outside. Input is checked before any request is made.
import { checkAlphaKey, checkLogin, checkPassword, checkRegistration, checkRegistrationStatus, checkRestart } from "./accountChecks";
import type { Registration, RegistrationStatus } from "./accountChecks";
import { abortError, isAbort } from "../shared/abort";
import { AccountError, checkAccountStatus } from "./accountErrors";
import { directFetch } from "../shared/backend";
import { insideLauncher, invoke, type Json } from "../shared/bridge";
import { isRecord } from "../shared/checks";

const DIRECT_TIMEOUT_MS = 15_000;

type Operation = "register" | "status" | "restart";

interface AccountRequest {
  operation: Operation;
  body?: { username: string; password: string; alphaKey: string };
  registrationId?: string;
  pollingToken?: string;
}

interface Answer {
  status: number;
  body: unknown;
}


function throwIfAborted(signal?: AbortSignal) {
  if (signal?.aborted) throw abortError();
}

async function viaLauncher(request: AccountRequest, signal?: AbortSignal): Promise<Answer> {
  throwIfAborted(signal);
  const answer = await invoke<Answer>("account_request", { request: request as unknown as Json });
  throwIfAborted(signal);
  return answer;
}

async function direct(request: AccountRequest, signal?: AbortSignal): Promise<Answer> {
  const id = encodeURIComponent(request.registrationId ?? "");
  const bearer = { Authorization: `Bearer ${request.pollingToken ?? ""}` };
  const call =
    request.operation === "register"
      ? { method: "POST" as const, path: "/api/registrations", headers: { "Content-Type": "application/json" }, body: JSON.stringify(request.body) }
      : request.operation === "status"
        ? { method: "GET" as const, path: `/api/registrations/${id}`, headers: bearer }
        : { method: "POST" as const, path: `/api/registrations/${id}/restart`, headers: bearer };
  const response = await directFetch({ ...call, timeoutMs: DIRECT_TIMEOUT_MS, signal });
  const text = await response.text();
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    body = null;
  }
  return { status: response.status, body };
}

async function send(request: AccountRequest, signal?: AbortSignal): Promise<Record<string, unknown>> {
  let answer: Answer;
  try {
    answer = insideLauncher() ? await viaLauncher(request, signal) : await direct(request, signal);
  } catch (error) {
    if (signal?.aborted || isAbort(error)) throw signal?.aborted ? abortError() : error;
    if (error instanceof AccountError && error.code === "INVALID_ENDPOINT") throw error;
    throw new AccountError("NETWORK_ERROR");
  }
  const body = isRecord(answer.body) ? answer.body : {};
  checkAccountStatus(answer.status, answer.body);
  return body;
}

export const accountClient = {
  async register(login: string, password: string, alphaKey: string, signal?: AbortSignal): Promise<Registration> {
    const body = { username: checkLogin(login), password: checkPassword(password), alphaKey: checkAlphaKey(alphaKey) };
    return checkRegistration(await send({ operation: "register", body }, signal));
  },
  async status(registration: Registration, signal?: AbortSignal): Promise<RegistrationStatus> {
    const { registrationId, pollingToken } = registration;
    return checkRegistrationStatus(await send({ operation: "status", registrationId, pollingToken }, signal));
  },
  async restart(registration: Registration, signal?: AbortSignal): Promise<Registration> {
    const { registrationId, pollingToken } = registration;
    return checkRestart(await send({ operation: "restart", registrationId, pollingToken }, signal), registration);
  },
};
