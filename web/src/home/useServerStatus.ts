// The server card's status, asked for as long as the root is shown; an answer equal to the
// shown one keeps it, so the card does not render again.
import { useEffect } from "react";
import { useJsonState } from "../shared/useJsonState";
import { checkingCard, startServerStatus, type ServerStatus } from "./serverStatus";

export function useServerStatus(): ServerStatus {
  const [server, setServer] = useJsonState<ServerStatus>(checkingCard);
  useEffect(() => startServerStatus(setServer), [setServer]);
  return server;
}
