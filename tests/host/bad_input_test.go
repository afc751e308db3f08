package host

import (
	"crypto/tls"
	"io"
	"io/ioutil"
	"os"
	"path/filepath"
	"strings"
	"syscall"
	"testing"

	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/status"

	agentproto "tolvexhost/agentproto"
)

// statusOf asks the plugin listening at address for its status, on a new connection with
// tlsConfig (nil: plain text).
func statusOf(t *testing.T, address string, tlsConfig *tls.Config) (*agentproto.StatusResponse, error) {
	t.Helper()
	conn := dial(t, address, tlsConfig)
	return agentproto.NewPluginClient(conn).Status(callContext(t), &agentproto.Empty{})
}

// The service sets the handshake cookie in its own environment before it serves, so whatever
// cookie the host passes, the plugin started through its service serves.
func TestCookieFromTheHost(t *testing.T) {
	for _, tc := range []struct {
		name   string
		cookie *string
	}{
		{"wrong", str("00000000-0000-0000-0000-000000000000")},
		{"lower case", str(strings.ToLower(cookieValue))},
		{"missing", nil},
	} {
		t.Run(tc.name, func(t *testing.T) {
			home := newHome(t)
			home.writeConfig(t, configOptions{})
			p := launch(t, home, launchOptions{env: map[string]*string{cookieKey: tc.cookie}})
			if r, err := statusOf(t, p.hs.address, nil); err != nil || r.Status != "notStarted" {
				t.Errorf("status: %v %v, want notStarted", r, err)
			}
			if code := p.terminate(t); code != 0 {
				t.Errorf("exit status %d, want 0", code)
			}
			if strings.Contains(p.allStderr(t), "This binary is a plugin") {
				t.Errorf("the plugin refused the host's start")
			}
		})
	}
}

// Entries of PLUGIN_PROTOCOL_VERSIONS that are not numbers are reported on standard error and
// skipped; version 1 is served whatever the list holds.
func TestProtocolVersionList(t *testing.T) {
	for _, tc := range []struct {
		name     string
		versions *string
		// The entries reported, in order.
		invalid []string
	}{
		{"a version the plugin lacks and a word", str("2,x"), []string{`"x"`}},
		{"empty entries and a word", str("x,,1"), []string{`"x"`, `""`}},
		{"a number too large", str("99999999999999999999"), []string{`"99999999999999999999"`}},
		{"only other versions", str("2,3"), nil},
		{"empty", str(""), nil},
		{"unset", nil, nil},
	} {
		t.Run(tc.name, func(t *testing.T) {
			home := newHome(t)
			home.writeConfig(t, configOptions{})
			p := launch(t, home, launchOptions{env: map[string]*string{"PLUGIN_PROTOCOL_VERSIONS": tc.versions}})
			if p.hs.app != "1" || p.hs.protocol != "grpc" {
				t.Errorf("handshake %q, want version 1 over grpc", p.hs.line)
			}
			if r, err := statusOf(t, p.hs.address, nil); err != nil || r.Name != "tolvex" {
				t.Errorf("status: %v %v, want an answer", r, err)
			}
			if code := p.terminate(t); code != 0 {
				t.Errorf("exit status %d, want 0", code)
			}
			var want strings.Builder
			for _, entry := range tc.invalid {
				want.WriteString("server sent invalid plugin version " + entry)
			}
			stderr := p.allStderr(t)
			if n := strings.Count(stderr, "server sent invalid plugin version"); n != len(tc.invalid) ||
				!strings.Contains(stderr, want.String()) {
				t.Errorf("standard error:\n%s\nwant the reports %q and no others", stderr, want.String())
			}
		})
	}
}

// A PLUGIN_CLIENT_CERT that holds no certificate still switches mutual TLS on, with no host
// trusted: the plugin serves, logs the failure and refuses every connection.
func TestUnparseableClientCertificate(t *testing.T) {
	host := newClientIdentity(t)
	for _, tc := range []struct{ name, cert string }{
		{"not PEM", "certificate"},
		{"PEM without a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
	} {
		t.Run(tc.name, func(t *testing.T) {
			home := newHome(t)
			home.writeConfig(t, configOptions{})
			p := launch(t, home, launchOptions{env: map[string]*string{"PLUGIN_CLIENT_CERT": &tc.cert}})
			if p.hs.cert == "" {
				t.Fatalf("handshake %q without a server certificate, want mTLS on", p.hs.line)
			}
			for _, cfg := range []*tls.Config{hostTLS(t, p.hs, host.cert), hostTLS(t, p.hs)} {
				if _, err := statusOf(t, p.hs.address, cfg); status.Code(err) != codes.Unavailable {
					t.Errorf("status: %v, want the connection refused", err)
				}
			}
			log := home.log()
			for _, line := range []string{"configuring server automatic mTLS",
				"client cert provided but failed to parse"} {
				if !strings.Contains(log, line) {
					t.Errorf("the log lacks %q", line)
				}
			}
			if code := p.terminate(t); code != 0 {
				t.Errorf("exit status %d, want 0", code)
			}
		})
	}
}

// A temporary directory where no socket can be made: no handshake line, the failure in the
// log, and the agent still stops on SIGTERM.
func TestNoSocketDirectory(t *testing.T) {
	home := newHome(t)
	// A regular file where the directory's parent should be: no user can create it.
	blocker := filepath.Join(home.dir, "blocker")
	if err := ioutil.WriteFile(blocker, nil, 0644); err != nil {
		t.Fatal(err)
	}
	home.writeConfig(t, configOptions{pluginTmpDir: filepath.Join(blocker, "tmp")})
	p := launch(t, home, launchOptions{noHandshake: true})
	if !waitFor(handshakeLimit, func() bool { return strings.Contains(home.log(), "plugin init error") }) {
		t.Fatalf("no \"plugin init error\" in the log")
	}
	if code := p.terminate(t); code != 0 {
		t.Errorf("exit status %d, want 0", code)
	}
	if out, err := p.stdout.ReadString('\n'); out != "" || err != io.EOF {
		t.Errorf("standard output %q (%v), want nothing", out, err)
	}
}

// However the host goes away, the plugin keeps serving until the service manager stops it (its
// interrupt, too, stops the agent), and then leaves no socket file behind.
func TestHostGoesAway(t *testing.T) {
	for _, tc := range []struct {
		name string
		gone func(p *pluginProcess)
		stop syscall.Signal
	}{
		{"host stays", func(*pluginProcess) {}, syscall.SIGTERM},
		{"host stays, interrupt", func(*pluginProcess) {}, syscall.SIGINT},
		{"host closes standard input", func(p *pluginProcess) { p.stdin.Close() }, syscall.SIGTERM},
		{"host dies", func(p *pluginProcess) { p.closeHostEnds() }, syscall.SIGTERM},
	} {
		t.Run(tc.name, func(t *testing.T) {
			home := newHome(t)
			home.writeConfig(t, configOptions{noLogDir: true})
			p := launch(t, home, launchOptions{})
			tc.gone(p)
			// Without a log directory the agent logs to the standard error the host left.
			if r, err := statusOf(t, p.hs.address, nil); err != nil || r.Status != "notStarted" {
				t.Errorf("status: %v %v, want notStarted", r, err)
			}
			conn := dial(t, p.hs.address, nil)
			if r, err := agentproto.NewPluginClient(conn).Start(callContext(t), &agentproto.Empty{}); err != nil || !r.Success {
				t.Errorf("start: %v %v", r, err)
			}
			if code := p.signal(t, tc.stop); code != 0 {
				t.Errorf("exit status %d, want 0", code)
			}
			if left := socketFiles(t, home.tmpDir()); len(left) != 0 {
				t.Errorf("left behind: %v", left)
			}
			if _, err := os.Stat(p.hs.address); !os.IsNotExist(err) {
				t.Errorf("socket file: %v, want it gone", err)
			}
		})
	}
}
