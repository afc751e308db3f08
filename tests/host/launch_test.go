package host

import (
	"bufio"
	"bytes"
	"context"
	"crypto/tls"
	"fmt"
	"io"
	"io/ioutil"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"sort"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"

	"google.golang.org/grpc"
	"google.golang.org/grpc/credentials"
)

// How long the plugin may take to print its handshake line, and to end after a signal (the
// binary is built with sanitizers, which slow its start).
const (
	handshakeLimit = 60 * time.Second
	exitLimit      = 60 * time.Second
)

// agentHome is a directory for one installation: config.yml, state, log and the plugin's
// temporary directory (where its socket goes).
type agentHome struct {
	dir string
}

type configOptions struct {
	// Without a log directory the agent's log stays on standard error.
	noLogDir bool
	// The plugin's temporary directory; empty: the home's "tmp".
	pluginTmpDir string
}

func newHome(t *testing.T) *agentHome {
	t.Helper()
	// Short: the socket path inside it must fit a Unix socket address.
	dir, err := ioutil.TempDir("", "tolvex-host-")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { os.RemoveAll(dir) })
	return &agentHome{dir: dir}
}

func (h *agentHome) config() string  { return filepath.Join(h.dir, "config.yml") }
func (h *agentHome) tmpDir() string  { return filepath.Join(h.dir, "tmp") }
func (h *agentHome) logPath() string { return filepath.Join(h.dir, "log", "tolvex.log") }

func (h *agentHome) log() string {
	data, _ := ioutil.ReadFile(h.logPath())
	return string(data)
}

// writeConfig points the installation at the local cloud.
func (h *agentHome) writeConfig(t *testing.T, opts configOptions) {
	t.Helper()
	tmp := opts.pluginTmpDir
	if tmp == "" {
		tmp = h.tmpDir()
	}
	var yml strings.Builder
	if !opts.noLogDir {
		fmt.Fprintf(&yml, "logDir: %s\n", filepath.Join(h.dir, "log"))
	}
	fmt.Fprintf(&yml, "stateRoot: %s\npluginTmpDir: %s\n", filepath.Join(h.dir, "state"), tmp)
	fmt.Fprintf(&yml, "metadataAddress: %s\ntrustedCAFile: %s\n", cloud.metadataAddress, cloud.caFile)
	yml.WriteString("pollCommandInterval: 1s\ncommandExecutionMaxWorkers: 1\nsleepScale: 0.01\n")
	yml.WriteString("endpointOverrides:\n")
	services := make([]string, 0, len(cloud.endpointOverride))
	for s := range cloud.endpointOverride {
		services = append(services, s)
	}
	sort.Strings(services)
	for _, s := range services {
		fmt.Fprintf(&yml, "  %s: %s\n", s, cloud.endpointOverride[s])
	}
	if err := ioutil.WriteFile(h.config(), []byte(yml.String()), 0644); err != nil {
		t.Fatal(err)
	}
}

// socketFiles lists what the plugin left in a temporary directory under its socket prefix.
func socketFiles(t *testing.T, dir string) []string {
	t.Helper()
	matches, err := filepath.Glob(filepath.Join(dir, "plugin*"))
	if err != nil {
		t.Fatal(err)
	}
	return matches
}

// handshake is the plugin's first line on standard output, split into its fields.
type handshake struct {
	line                                        string
	core, app, network, address, protocol, cert string
}

func parseHandshake(line string) (handshake, error) {
	h := handshake{line: line}
	fields := strings.Split(strings.TrimSuffix(line, "\n"), "|")
	if !strings.HasSuffix(line, "\n") || len(fields) != 6 {
		return h, fmt.Errorf("handshake line %q: want six fields and a line end", line)
	}
	h.core, h.app, h.network, h.address, h.protocol, h.cert =
		fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]
	return h, nil
}

// launchOptions is how the test, acting as the host, starts the plugin.
type launchOptions struct {
	// Variables set for the plugin over the test's own environment; a nil value removes one.
	env map[string]*string
	// Wait for the handshake line (else the caller reads standard output itself).
	noHandshake bool
}

func str(s string) *string { return &s }

// pluginProcess is the tolvex binary started without -cli, as a host starts it.
type pluginProcess struct {
	home *agentHome
	cmd  *exec.Cmd
	// The host's ends of the plugin's standard input, output and error.
	stdin, stdoutFile, stderrFile *os.File
	stdout                        *bufio.Reader
	// Everything the plugin wrote on its standard error; complete once stderrDone is closed
	// (at the end of the stream: the process and its children have ended).
	stderr     *syncBuffer
	stderrDone chan struct{}
	hs         handshake
	done       chan struct{}
	// Valid once done is closed.
	exitCode int
}

// launch starts the plugin with the host's variables (cookie, protocol versions 1) and, unless
// told otherwise, reads its handshake line. The process is killed at the end of the test if it
// still runs.
func launch(t *testing.T, home *agentHome, opts launchOptions) *pluginProcess {
	t.Helper()
	cmd := exec.Command(tolvexBinary, "-agent-config", home.config())
	vars := map[string]*string{cookieKey: &cookieValue, "PLUGIN_PROTOCOL_VERSIONS": str("1")}
	for k, v := range opts.env {
		vars[k] = v
	}
	for _, e := range os.Environ() {
		name := e[:strings.IndexByte(e, '=')]
		if _, set := vars[name]; !set && name != "PLUGIN_CLIENT_CERT" {
			cmd.Env = append(cmd.Env, e)
		}
	}
	for k, v := range vars {
		if v != nil {
			cmd.Env = append(cmd.Env, k+"="+*v)
		}
	}
	p := &pluginProcess{home: home, cmd: cmd, stderr: &syncBuffer{}, stderrDone: make(chan struct{}),
		done: make(chan struct{})}
	// Pipes of our own rather than exec's: Wait would close exec's read ends under a reader,
	// and a test plays a host that dies by closing its ends.
	var parentEnds, childEnds [3]*os.File
	for i := range parentEnds {
		r, w, err := os.Pipe()
		if err != nil {
			t.Fatal(err)
		}
		if i == 0 {
			childEnds[i], parentEnds[i] = r, w
		} else {
			parentEnds[i], childEnds[i] = r, w
		}
	}
	cmd.Stdin, cmd.Stdout, cmd.Stderr = childEnds[0], childEnds[1], childEnds[2]
	err := cmd.Start()
	for _, f := range childEnds {
		f.Close()
	}
	if err != nil {
		t.Fatal(err)
	}
	p.stdin, p.stdoutFile, p.stderrFile = parentEnds[0], parentEnds[1], parentEnds[2]
	p.stdout = bufio.NewReader(p.stdoutFile)
	go func() {
		io.Copy(p.stderr, p.stderrFile)
		close(p.stderrDone)
	}()
	go func() {
		err := cmd.Wait()
		p.exitCode = exitCodeOf(err)
		close(p.done)
	}()
	t.Cleanup(func() {
		p.cmd.Process.Kill()
		<-p.done
		p.closeHostEnds()
		if t.Failed() {
			t.Logf("plugin standard error:\n%s", p.stderr.String())
			t.Logf("plugin log:\n%s", home.log())
		}
	})
	if opts.noHandshake {
		return p
	}
	line, err := p.readLine(handshakeLimit)
	if err != nil {
		t.Fatalf("handshake: %v", err)
	}
	if p.hs, err = parseHandshake(line); err != nil {
		t.Fatal(err)
	}
	return p
}

// allStderr is the plugin's whole standard error, once the process has ended.
func (p *pluginProcess) allStderr(t *testing.T) string {
	t.Helper()
	select {
	case <-p.stderrDone:
	case <-time.After(exitLimit):
		t.Fatalf("standard error still open %v after the end of the plugin", exitLimit)
	}
	return p.stderr.String()
}

// closeHostEnds closes the host's ends of the plugin's standard streams, as a host that dies
// does.
func (p *pluginProcess) closeHostEnds() {
	p.stdin.Close()
	p.stdoutFile.Close()
	p.stderrFile.Close()
}

func exitCodeOf(err error) int {
	if err == nil {
		return 0
	}
	if exit, ok := err.(*exec.ExitError); ok {
		if ws, ok := exit.Sys().(syscall.WaitStatus); ok && ws.Signaled() {
			return 128 + int(ws.Signal())
		}
		return exit.ExitCode()
	}
	return -1
}

// readLine reads one line of the plugin's standard output within limit.
func (p *pluginProcess) readLine(limit time.Duration) (string, error) {
	type result struct {
		line string
		err  error
	}
	got := make(chan result, 1)
	go func() {
		line, err := p.stdout.ReadString('\n')
		got <- result{line, err}
	}()
	select {
	case r := <-got:
		return r.line, r.err
	case <-time.After(limit):
		return "", fmt.Errorf("nothing on standard output within %v", limit)
	}
}

// exited waits up to limit for the process to end; its exit status, or false while it runs.
func (p *pluginProcess) exited(limit time.Duration) (int, bool) {
	select {
	case <-p.done:
		return p.exitCode, true
	case <-time.After(limit):
		return 0, false
	}
}

// terminate sends SIGTERM, as the service manager does, and returns the exit status.
func (p *pluginProcess) terminate(t *testing.T) int {
	t.Helper()
	return p.signal(t, syscall.SIGTERM)
}

// signal sends sig and returns the exit status.
func (p *pluginProcess) signal(t *testing.T, sig syscall.Signal) int {
	t.Helper()
	if err := p.cmd.Process.Signal(sig); err != nil {
		t.Fatalf("%v: %v", sig, err)
	}
	code, ok := p.exited(exitLimit)
	if !ok {
		t.Fatalf("the plugin did not end within %v of %v", exitLimit, sig)
	}
	return code
}

// dial connects to the plugin's socket; with tlsConfig nil in plain text. A failed connection
// shows in the first call.
func dial(t *testing.T, path string, tlsConfig *tls.Config) *grpc.ClientConn {
	t.Helper()
	opts := []grpc.DialOption{grpc.WithContextDialer(
		func(ctx context.Context, _ string) (net.Conn, error) {
			var d net.Dialer
			return d.DialContext(ctx, "unix", path)
		})}
	if tlsConfig == nil {
		opts = append(opts, grpc.WithInsecure())
	} else {
		opts = append(opts, grpc.WithTransportCredentials(credentials.NewTLS(tlsConfig)))
	}
	conn, err := grpc.Dial("passthrough:///plugin", opts...)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { conn.Close() })
	return conn
}

// callContext bounds one call, so that a server that never answers fails the test instead of
// hanging it.
func callContext(t *testing.T) context.Context {
	ctx, cancel := context.WithTimeout(context.Background(), 20*time.Second)
	t.Cleanup(cancel)
	return ctx
}

// waitFor calls done every 20 ms until it answers true or limit passes; its last answer.
func waitFor(limit time.Duration, done func() bool) bool {
	deadline := time.Now().Add(limit)
	for !done() {
		if time.Now().After(deadline) {
			return done()
		}
		time.Sleep(20 * time.Millisecond)
	}
	return true
}

// syncBuffer collects a process's output written from another goroutine.
type syncBuffer struct {
	mu  sync.Mutex
	buf bytes.Buffer
}

func (b *syncBuffer) Write(p []byte) (int, error) {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.buf.Write(p)
}

func (b *syncBuffer) String() string {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.buf.String()
}
