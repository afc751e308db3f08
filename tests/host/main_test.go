// Package host drives the built tolvex binary as a plugin from the host's side: through the
// go-plugin framework as a host agent would, and through plain gRPC calls on its socket. It needs
// TOLVEX_BINARY_DIR (the build tree, with the binary and the handshake settings it shares with
// its host) and TOLVEX_SOURCE_DIR (the source tree, for the local cloud), which the ctest entry
// sets.
package host

import (
	"bufio"
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"io/ioutil"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"testing"
	"time"
)

var (
	tolvexBinary string
	sourceDir    string
	// The plugin's handshake cookie value and certificate organisation.
	cookieValue, certOrganization string
	cloud                         *localCloud
)

const cookieKey = "ZEMBRA_CLOUD_AGENT_PLUGIN_COOKIE"

func TestMain(m *testing.M) {
	os.Exit(run(m))
}

func run(m *testing.M) int {
	binaryDir, source := os.Getenv("TOLVEX_BINARY_DIR"), os.Getenv("TOLVEX_SOURCE_DIR")
	if binaryDir == "" || source == "" {
		fmt.Fprintln(os.Stderr, "TOLVEX_BINARY_DIR and TOLVEX_SOURCE_DIR must be set")
		return 2
	}
	tolvexBinary = filepath.Join(binaryDir, "plugins/tolvex/cmd/main/tolvex")
	sourceDir = source
	settings, err := readHandshakeSettings(tolvexBinary)
	if err != nil {
		fmt.Fprintln(os.Stderr, "handshake settings:", err)
		return 2
	}
	cookieValue, certOrganization = settings.CookieValue, settings.CertOrganization
	if cloud, err = startLocalCloud(sourceDir); err != nil {
		fmt.Fprintln(os.Stderr, "local cloud:", err)
		return 2
	}
	defer cloud.stop()
	return m.Run()
}

// handshakeSettings are the values the plugin shares with its host, from the data file
// installed next to the program; both sides read the same file.
type handshakeSettings struct {
	CookieValue      string `json:"cookieValue"`
	CertOrganization string `json:"certOrganization"`
}

func readHandshakeSettings(binary string) (handshakeSettings, error) {
	var settings handshakeSettings
	path := filepath.Join(filepath.Dir(binary), "plugin_handshake.json")
	data, err := ioutil.ReadFile(path)
	if err != nil {
		return settings, err
	}
	if err := json.Unmarshal(data, &settings); err != nil {
		return settings, fmt.Errorf("%s: %v", path, err)
	}
	if settings.CookieValue == "" || settings.CertOrganization == "" {
		return settings, fmt.Errorf("%s: want cookieValue and certOrganization", path)
	}
	return settings, nil
}

// localCloud is the local cloud double (localcloud/localcloud.py), one for the whole run.
type localCloud struct {
	cmd   *exec.Cmd
	stdin io.WriteCloser
	// The addresses line it printed once it listened.
	admin            string
	metadataAddress  string
	caFile           string
	endpointOverride map[string]string
}

func startLocalCloud(source string) (*localCloud, error) {
	cmd := exec.Command("/usr/bin/python3", filepath.Join(source, "localcloud/localcloud.py"),
		"--exit-on-stdin-eof")
	cmd.Stderr = os.Stderr
	stdin, err := cmd.StdinPipe()
	if err != nil {
		return nil, err
	}
	stdout, err := cmd.StdoutPipe()
	if err != nil {
		return nil, err
	}
	if err := cmd.Start(); err != nil {
		return nil, err
	}
	c := &localCloud{cmd: cmd, stdin: stdin}
	line, err := bufio.NewReader(stdout).ReadBytes('\n')
	if err != nil {
		c.stop()
		return nil, fmt.Errorf("no addresses line: %v", err)
	}
	var addresses struct {
		Admin             string            `json:"admin"`
		MetadataAddress   string            `json:"metadataAddress"`
		CAFile            string            `json:"caFile"`
		EndpointOverrides map[string]string `json:"endpointOverrides"`
	}
	if err := json.Unmarshal(line, &addresses); err != nil {
		c.stop()
		return nil, fmt.Errorf("addresses line %q: %v", line, err)
	}
	c.admin, c.metadataAddress = addresses.Admin, addresses.MetadataAddress
	c.caFile, c.endpointOverride = addresses.CAFile, addresses.EndpointOverrides
	return c, nil
}

func (c *localCloud) stop() {
	c.stdin.Close()
	done := make(chan struct{})
	go func() { c.cmd.Wait(); close(done) }()
	select {
	case <-done:
	case <-time.After(10 * time.Second):
		c.cmd.Process.Kill()
		<-done
	}
}

// call sends one request to the control interface and decodes the JSON answer into out.
func (c *localCloud) call(method, path string, body interface{}, out interface{}) error {
	var payload io.Reader
	if body != nil {
		data, err := json.Marshal(body)
		if err != nil {
			return err
		}
		payload = bytes.NewReader(data)
	}
	req, err := http.NewRequest(method, c.admin+path, payload)
	if err != nil {
		return err
	}
	// Long waits are bounded by the control interface itself (timeoutSeconds).
	resp, err := (&http.Client{Timeout: 2 * time.Minute}).Do(req)
	if err != nil {
		return err
	}
	defer resp.Body.Close()
	data, err := ioutil.ReadAll(resp.Body)
	if err != nil {
		return err
	}
	if resp.StatusCode != http.StatusOK {
		return fmt.Errorf("%s %s: %d %s", method, path, resp.StatusCode, strings.TrimSpace(string(data)))
	}
	return json.Unmarshal(data, out)
}

// commandView is the part of the control interface's command view that the tests read.
type commandView struct {
	ID             string `json:"id"`
	LifecycleState string `json:"lifecycleState"`
	Updates        []struct {
		Body struct {
			LifecycleState string `json:"lifecycleState"`
			OutputContent  struct {
				ExitCode int    `json:"exitCode"`
				Text     string `json:"text"`
			} `json:"outputContent"`
		} `json:"body"`
	} `json:"updates"`
}

// submitScript queues a shell script for the cloud's instance; its command id.
func (c *localCloud) submitScript(t *testing.T, script string) string {
	t.Helper()
	var view commandView
	if err := c.call("POST", "/commands", map[string]interface{}{"text": script}, &view); err != nil {
		t.Fatalf("submit: %v", err)
	}
	return view.ID
}

// waitTerminal waits until the command reached a final state; its view.
func (c *localCloud) waitTerminal(t *testing.T, id string, timeout time.Duration) commandView {
	t.Helper()
	var answer struct {
		Matched bool        `json:"matched"`
		Command commandView `json:"command"`
	}
	path := fmt.Sprintf("/wait?commandId=%s&state=terminal&timeoutSeconds=%d", id,
		int(timeout/time.Second))
	if err := c.call("GET", path, nil, &answer); err != nil {
		t.Fatalf("wait: %v", err)
	}
	if !answer.Matched {
		t.Fatalf("command %s not finished within %v: %+v", id, timeout, answer.Command)
	}
	return answer.Command
}

// pollCount is how many command polls reached the cloud so far.
func (c *localCloud) pollCount(t *testing.T) int {
	t.Helper()
	var requests []json.RawMessage
	if err := c.call("GET", "/requests?op=poll", nil, &requests); err != nil {
		t.Fatalf("requests: %v", err)
	}
	return len(requests)
}
