// The error a request given up by its caller ends with.
export function abortError(): DOMException {
  return new DOMException("aborted", "AbortError");
}

export const isAbort = (error: unknown) => error instanceof DOMException && error.name === "AbortError";
