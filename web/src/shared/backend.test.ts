import { describe, expect, it } from "vitest";
import { backendOrigin } from "./backend";

describe("direct backend base address", () => {
  it.each([
    ["https://api.brantover.net/", "https://api.brantover.net"],
    ["https://api.brantover.net", "https://api.brantover.net"],
    ["https://api.brantover.net:8443/", "https://api.brantover.net:8443"],
    ["http://localhost:47600/", "http://localhost:47600"],
    ["http://127.0.0.1/", "http://127.0.0.1"],
    ["http://[::1]:9/", "http://[::1]:9"],
  ])("%s gives %s", (base, origin) => {
    expect(backendOrigin(base)).toBe(origin);
  });

  it.each([
    "",
    "not a url",
    "http://api.brantover.net/",
    "http://localhost.evil.example/",
    "ftp://api.brantover.net/",
    "https://user:pw@api.brantover.net/",
    "https://user@api.brantover.net/",
    "https://api.brantover.net/api/",
    "https://api.brantover.net/?x=1",
    "https://api.brantover.net/?",
    "https://api.brantover.net/#top",
  ])("%s is refused with INVALID_ENDPOINT", (base) => {
    expect(() => backendOrigin(base)).toThrowError(expect.objectContaining({ code: "INVALID_ENDPOINT" }) as Error);
  });
});
