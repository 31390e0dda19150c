import { memo } from "react";
import { onDragDoubleClick, onDragPress } from "./dragRegion";
import { pageTitle, type PageId } from "./pages";
import { WindowButtons } from "./WindowButtons";

export const TitleBar = memo(function TitleBar({ page }: { page: PageId }) {
  return (
    <header className="titlebar" data-brnt-drag-region="" onMouseDown={onDragPress} onDoubleClick={onDragDoubleClick}>
      <span className="breadcrumb">
        <span className="breadcrumb-root">BRANTOVER /</span> <span className="breadcrumb-page">{pageTitle(page)}</span>
      </span>
      <WindowButtons />
    </header>
  );
});
