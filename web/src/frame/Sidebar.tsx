import { House, Info, Newspaper, Settings, User } from "lucide-react";
import { memo, type CSSProperties } from "react";
import { PAGES, type PageId } from "./pages";
import { Avatar } from "../profile/Avatar";
import { CommunityLinks } from "./CommunityLinks";
import type { Chip } from "../app";

const ICONS: Record<PageId, typeof House> = { home: House, news: Newspaper, profile: User, about: Info };

interface SidebarProps {
  page: PageId;
  onNavigate: (page: PageId) => void;
  onSettings: () => void;
  account: Chip | null;
}

export const Sidebar = memo(function Sidebar({ page, onNavigate, onSettings, account }: SidebarProps) {
  const row = PAGES.findIndex((p) => p.id === page);
  return (
    <aside className="sidebar">
      <div className="brand" aria-label="BRANTOVER">
        <span className="monogram" aria-hidden="true">
          B:V
        </span>
        <span className="brand-name">BRANTOVER</span>
        <span className="brand-sub">COMPANION</span>
      </div>
      <nav className="main-nav" aria-label="Основная навигация" style={{ "--active-row": row } as CSSProperties}>
        <span className="nav-marker" aria-hidden="true" />
        {PAGES.map(({ id, title, label }) => {
          const Icon = ICONS[id];
          return (
            <button
              key={id}
              type="button"
              className={id === page ? "nav-item is-current" : "nav-item"}
              aria-current={id === page ? "page" : undefined}
              aria-label={label}
              onClick={() => onNavigate(id)}
            >
              <Icon size={18} aria-hidden="true" />
              <span>{title}</span>
            </button>
          );
        })}
      </nav>
      <div className="sidebar-bottom">
        <CommunityLinks />
        <button type="button" className="settings-button" onClick={onSettings}>
          <Settings size={16} aria-hidden="true" /> Настройки
        </button>
        {account && (
          <button type="button" className="account-chip" onClick={() => onNavigate("profile")}>
            <Avatar skinData={account.skinData} initials={account.initials} />
            <span className="account-name">{account.displayName}</span>
            <span className="account-sub">{account.sub}</span>
          </button>
        )}
      </div>
    </aside>
  );
});
