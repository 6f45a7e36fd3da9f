import { Check, Copy, ExternalLink, Pencil, Play, Plus, ScanSearch, Square, Trash2, X } from "lucide-preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { Guard } from "../components/Guard";
import { EmptyNote, Field, ListRow, RowIconButton, Section } from "../components/list";
import { Button } from "../components/ui/button";
import { Card } from "../components/ui/card";
import { Input } from "../components/ui/input";
import { Select } from "../components/ui/select";
import { startAccountLists } from "../lib/accountLists";
import { announce } from "../lib/announce";
import { refocusTo, revealInMain } from "../lib/focus";
import { copyToClipboard, drawQrCode, openUrl } from "../lib/links";
import { hasHidden, showHidden } from "../lib/address";
import { inspectFromOverview, parseHostChoice, portProblem, startFromChoice, stopFromOverview } from "../lib/tunnel";
import { mergeClassNames } from "../lib/utils";
import type { Protocol, TunnelSummary } from "../native";
import { useSettingsStore } from "../stores/settings";
import { useTunnelStore, type Preset } from "../stores/tunnel";

export function OverviewView() {
  const running = useTunnelStore((s) => s.running);
  const status = useTunnelStore((s) => s.status);
  const statusError = useTunnelStore((s) => s.statusError);
  const live = useTunnelStore((s) => s.live);
  const signedIn = useTunnelStore((s) => s.signedIn);
  const domains = useTunnelStore((s) => s.domains);
  const theme = useSettingsStore((s) => s.theme);

  const [protocol, setProtocol] = useState<Protocol>("http");
  const [portText, setPortText] = useState("");
  const [subdomainText, setSubdomainText] = useState("");
  const [domainText, setDomainText] = useState("");
  const [editingId, setEditingId] = useState<string | null>(null);
  // The preset row to bring into view (a new object each time, so the same row is shown again).
  const [shownPreset, setShownPreset] = useState<{ id: string } | null>(null);

  useEffect(() => startAccountLists(signedIn), [signedIn]);

  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    if (live && canvas.current) {
      drawQrCode(canvas.current, live.url, theme === "dark").catch((reason) =>
        console.error("QR code could not be drawn:", reason),
      );
    }
  }, [live, theme]);

  // When the tunnel goes live its buttons come into view, once (not on every poll).
  const liveButtons = useRef<HTMLDivElement>(null);
  const isLive = live !== null;
  useEffect(() => {
    if (isLive && liveButtons.current) revealInMain(liveButtons.current);
  }, [isLive]);

  // Edit brings the form into view with focus on its first field, once it is drawn.
  const form = useRef<HTMLDivElement>(null);
  const [editRequest, setEditRequest] = useState(0);
  useLayoutEffect(() => {
    if (editRequest === 0 || !form.current) return;
    revealInMain(form.current);
    form.current.querySelector("select")?.focus({ preventScroll: true });
  }, [editRequest]);

  const usingDomain = domainText !== "";
  // A preset's domain is shown as it is, also when the account does not list it (or is signed out).
  const domainChoices = domains.custom_domains.map((d) => d.hostname);
  if (usingDomain && !domainChoices.includes(domainText)) domainChoices.push(domainText);

  const start = () =>
    startFromChoice(protocol, Number(portText), subdomainText || null, domainText || null);
  // Enter in a text field starts, as Start does (not while a word is being composed).
  const startOnEnter = (e: KeyboardEvent) => {
    if (e.key !== "Enter" || e.isComposing) return;
    e.preventDefault();
    start();
  };

  const savePreset = () => {
    const { setStatus, addPreset, updatePreset } = useTunnelStore.getState();
    const port = Number(portText);
    const problem = portProblem(port);
    if (problem) {
      setStatus(problem === "Enter a port." ? "Enter a port to save a preset." : problem, true);
      return;
    }
    const choice = parseHostChoice(subdomainText, domainText);
    if (choice.error) {
      setStatus(choice.error, true);
      return;
    }
    const record = {
      name: choice.domain ?? choice.subdomain ?? `${protocol}:${port}`,
      protocol,
      port,
      subdomain: choice.subdomain,
      domain: choice.domain,
    };
    if (editingId !== null) {
      updatePreset(editingId, record);
      setEditingId(null);
      announce(`Updated preset ${record.name}.`);
      return;
    }
    const same = useTunnelStore
      .getState()
      .presets.find(
        (p) =>
          p.protocol === record.protocol &&
          p.port === record.port &&
          (p.subdomain ?? null) === record.subdomain &&
          (p.domain ?? null) === record.domain,
      );
    if (same) {
      setShownPreset({ id: same.id });
      announce(`Preset ${same.name} is saved already.`);
      return;
    }
    addPreset(record);
    setShownPreset({ id: useTunnelStore.getState().presets.at(-1)!.id });
    announce(`Saved preset ${record.name}.`);
  };

  const editPreset = (p: Preset) => {
    setProtocol(p.protocol);
    setPortText(String(p.port));
    setSubdomainText(p.subdomain ?? "");
    setDomainText(p.domain ?? "");
    setEditingId(p.id);
    setEditRequest((n) => n + 1);
  };

  const cancelEdit = () => {
    setEditingId(null);
    setPortText("");
    setSubdomainText("");
    setDomainText("");
  };

  return (
    <div class="flex flex-col gap-4 p-3">
      {running ? (
        <Button
          variant="ghost"
          class="w-full"
          data-focus-id="stop"
          data-refocus={refocusTo('[data-focus-id="start"]')}
          onClick={stopFromOverview}
        >
          <Square />
          {" Stop tunnel"}
        </Button>
      ) : (
        <div
          ref={form}
          class="flex flex-col gap-4"
          onKeyDown={(e) => {
            if (e.key === "Escape" && editingId !== null) {
              e.preventDefault();
              cancelEdit();
            }
          }}
        >
          <div class="grid grid-cols-[6rem_minmax(0,1fr)] gap-2 max-[240px]:grid-cols-1">
            <Field label="Proto">
              <Select
                aria-label="Protocol"
                value={protocol}
                onChange={(e) => setProtocol(e.currentTarget.value as Protocol)}
              >
                <option value="http">HTTP</option>
                <option value="tcp">TCP</option>
              </Select>
            </Field>
            <Field label="Port">
              <Input
                type="number"
                aria-label="Port"
                min={1}
                max={65535}
                placeholder="3000"
                value={portText}
                onInput={(e) => setPortText(e.currentTarget.value)}
                onKeyDown={startOnEnter}
              />
            </Field>
          </div>
          {protocol === "http" && domainChoices.length > 0 && (
            <Field label="Custom domain · Pro+">
              <Select
                aria-label="Custom domain · Pro+"
                value={domainText}
                onChange={(e) => setDomainText(e.currentTarget.value)}
              >
                <option value="">— none (random or subdomain) —</option>
                {domainChoices.map((hostname) => (
                  <option value={hostname}>{hostname}</option>
                ))}
              </Select>
            </Field>
          )}
          <Field label="Subdomain · Pro+">
            <Input
              list="tavlin-reserved-subdomains"
              aria-label="Subdomain · Pro+"
              disabled={usingDomain}
              value={usingDomain ? "" : subdomainText}
              placeholder={usingDomain ? "using custom domain" : "optional"}
              onInput={(e) => setSubdomainText(e.currentTarget.value)}
              onKeyDown={startOnEnter}
            />
            <datalist id="tavlin-reserved-subdomains">
              {domains.reserved_subdomains.map((r) => (
                <option value={r.subdomain} />
              ))}
            </datalist>
          </Field>
          <div class="flex gap-2">
            <Button
              class="flex-1"
              data-focus-id="start"
              data-refocus={refocusTo('[data-focus-id="stop"]')}
              onClick={start}
            >
              <Play />
              {" Start"}
            </Button>
            <Button
              variant="ghost"
              size="icon"
              title={editingId !== null ? "Update preset" : "Save preset"}
              data-focus-id="save-preset"
              onClick={savePreset}
            >
              {editingId !== null ? <Check /> : <Plus />}
            </Button>
            {editingId !== null && (
              <Button
                variant="ghost"
                size="icon"
                title="Cancel edit"
                data-refocus={refocusTo('[data-focus-id="save-preset"]')}
                onClick={cancelEdit}
              >
                <X />
              </Button>
            )}
          </div>
        </div>
      )}
      {/* Read out through announce() when it is written, not as a live region of its own. */}
      <p
        data-testid="status"
        class={mergeClassNames("font-mono text-xs wrap-anywhere", statusError ? "text-destructive" : "text-foreground")}
      >
        {status}
      </p>
      {live && (
        <Guard name="The live tunnel">
        <Card class="flex flex-col items-center gap-3 p-4">
          <p class="break-all text-center font-mono text-xs">{live.url}</p>
          <canvas
            ref={canvas}
            width={150}
            height={150}
            role="img"
            aria-label={`QR code of ${live.url}`}
            class="size-[150px]"
          />
          <div ref={liveButtons} class="flex w-full flex-wrap gap-2">
            <Button variant="ghost" size="sm" class="flex-1" onClick={() => copyToClipboard(live.url)}>
              <Copy />
              {" Copy"}
            </Button>
            <Button variant="ghost" size="sm" class="flex-1" onClick={() => openUrl(live.url)}>
              <ExternalLink />
              {" Open"}
            </Button>
            <Button variant="ghost" size="sm" class="flex-1" onClick={inspectFromOverview}>
              <ScanSearch />
              {" Inspect"}
            </Button>
          </div>
        </Card>
        </Guard>
      )}
      <Guard name="Active tunnels">
        <ActiveTunnels />
      </Guard>
      <Guard name="Presets">
        <Presets running={running} onEdit={editPreset} shown={shownPreset} />
      </Guard>
    </div>
  );
}

function ActiveTunnels() {
  const signedIn = useTunnelStore((s) => s.signedIn);
  const tunnels = useTunnelStore((s) => s.tunnels);
  const stoppedHost = useTunnelStore((s) => s.stoppedHost);
  // An address with hidden characters is refused: the row's buttons would hand on another text
  // than the one shown.
  const shown = tunnels.filter((t) => t.host !== stoppedHost && t.url !== "" && !hasHidden(t.url));
  return (
    <Section title="Active tunnels">
      {!signedIn ? (
        <EmptyNote>Sign in to see active tunnels.</EmptyNote>
      ) : shown.length === 0 ? (
        <EmptyNote>None running.</EmptyNote>
      ) : (
        shown.map((t) => <TunnelRow key={t.id} tunnel={t} />)
      )}
    </Section>
  );
}

export function TunnelRow({ tunnel }: { tunnel: TunnelSummary }) {
  // Named after what its buttons act on: the host, shown as it reads, or else the address.
  const name = showHidden(tunnel.host) || tunnel.url;
  return (
    <ListRow name={name} detail={showHidden(`${tunnel.protocol} · ${tunnel.target}`)}>
      <RowIconButton
        title="Copy URL"
        label={`Copy URL of ${name}`}
        onClick={() => copyToClipboard(tunnel.url)}
      >
        <Copy size={14} />
      </RowIconButton>
      <RowIconButton title="Open" label={`Open ${name}`} onClick={() => openUrl(tunnel.url)}>
        <ExternalLink size={14} />
      </RowIconButton>
    </ListRow>
  );
}

function presetDetail(p: Preset): string {
  const host = p.domain ? ` · ${p.domain}` : p.subdomain ? ` · ${p.subdomain}` : "";
  return `${p.protocol} :${p.port}${host}`;
}

function Presets(props: { running: boolean; onEdit(p: Preset): void; shown: { id: string } | null }) {
  const { running, onEdit, shown } = props;
  const presets = useTunnelStore((s) => s.presets);
  const removePreset = useTunnelStore((s) => s.removePreset);
  const rows = useRef(new Map<string, HTMLDivElement>());
  useEffect(() => {
    const row = shown && rows.current.get(shown.id);
    if (row) revealInMain(row);
  }, [shown]);
  const deleteId = (p: Preset | undefined) => (p ? `[data-focus-id="delete-${p.id}"]` : "");
  return (
    <Section title="Presets">
      {presets.length === 0 ? (
        <EmptyNote>No presets yet.</EmptyNote>
      ) : (
        presets.map((p, i) => (
          <ListRow
            key={p.id}
            name={p.name}
            detail={presetDetail(p)}
            rowRef={(row) => (row ? rows.current.set(p.id, row) : rows.current.delete(p.id))}
          >
            <RowIconButton
              title={running ? "Stop the running tunnel first" : "Start"}
              label={`Start preset ${p.name}`}
              disabled={running}
              onClick={() =>
                startFromChoice(p.protocol, p.port, p.subdomain ?? null, p.domain ?? null)
              }
            >
              <Play size={14} />
            </RowIconButton>
            <RowIconButton title="Edit" label={`Edit preset ${p.name}`} onClick={() => onEdit(p)}>
              <Pencil size={14} />
            </RowIconButton>
            <RowIconButton
              title="Delete"
              label={`Delete preset ${p.name}`}
              data-focus-id={`delete-${p.id}`}
              data-refocus={refocusTo(
                deleteId(presets[i + 1]),
                deleteId(presets[i - 1]),
                '[data-focus-id="save-preset"]',
                '[data-focus-id="stop"]',
              )}
              // The second click of a double click would land on the row that slides up.
              onClick={(e) => {
                if (e.detail <= 1) removePreset(p.id);
              }}
            >
              <Trash2 size={14} />
            </RowIconButton>
          </ListRow>
        ))
      )}
    </Section>
  );
}
